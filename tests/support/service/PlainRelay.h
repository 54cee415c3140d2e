// A plain TCP listener on 127.0.0.1 that carries each connection to a TLS server on 127.0.0.1,
// for tests of the client's plain-TCP transport against a service that speaks TLS only. Each
// accepted connection is handed to an `openssl s_client` of its own (the connection is its
// standard input and output), which verifies the server against the given CA.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nimbora::test {

class PlainRelay {
  public:
    // Listens at once; throws std::runtime_error when it cannot.
    PlainRelay(std::uint16_t tlsPort, std::filesystem::path caPath);
    // Stops accepting, ends every relay process and joins the accept thread.
    ~PlainRelay();

    PlainRelay(const PlainRelay&) = delete;
    PlainRelay& operator=(const PlainRelay&) = delete;

    // "127.0.0.1:<port>" of the plain listener.
    std::string host() const;

  private:
    void acceptLoop();

    const std::uint16_t tlsPort_;
    const std::filesystem::path caPath_;
    int listenFd_ = -1;
    std::uint16_t port_ = 0;
    std::thread acceptThread_;

    std::mutex mutex_;
    bool stopping_ = false;      // guarded by mutex_
    std::vector<pid_t> relays_;  // guarded by mutex_
};

}  // namespace nimbora::test
