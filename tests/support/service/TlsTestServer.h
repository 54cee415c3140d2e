// A TLS server on 127.0.0.1 for client tests: it presents a certificate issued by a
// TestCertificateAuthority and serves every connection on a thread of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/service/TestCertificates.h"

struct ssl_st;
struct ssl_ctx_st;

namespace nimbora::test {

// One accepted connection after its handshake, handed to the server's handler on the
// connection's own thread.
class TlsConnection {
  public:
    explicit TlsConnection(ssl_st* ssl) : ssl_(ssl) {}
    TlsConnection(const TlsConnection&) = delete;
    TlsConnection& operator=(const TlsConnection&) = delete;

    // The next line without its "\n" (and a "\r" before it); nothing when the stream ends first.
    std::optional<std::string> readLine();
    // Exactly `size` bytes; nothing when the stream ends first.
    std::optional<std::string> readExact(std::size_t size);
    // Everything until the peer closes.
    bool write(std::string_view data);

  private:
    // Reads more into buffered_; false at the end of the stream or on an error.
    bool fill();

    ssl_st* ssl_;  // owned by the server's connection thread
    std::string buffered_;
};

class TlsTestServer {
  public:
    using Handler = std::function<void(TlsConnection&)>;

    // Listens on 127.0.0.1 at a free port. `handler` runs once per connection, after a
    // successful handshake, on that connection's thread; the connection closes when it returns.
    TlsTestServer(const IssuedCertificate& certificate, Handler handler);
    // Stops accepting, ends open connections (their reads fail) and joins every thread.
    ~TlsTestServer();

    TlsTestServer(const TlsTestServer&) = delete;
    TlsTestServer& operator=(const TlsTestServer&) = delete;

    std::uint16_t port() const { return port_; }
    // "https://127.0.0.1:<port>" followed by `path`.
    std::string url(std::string_view path) const;

  private:
    void acceptLoop();
    void serve(int fd);

    Handler handler_;
    ssl_ctx_st* context_ = nullptr;
    int listenFd_ = -1;
    int wakeFd_ = -1;  // eventfd that ends the accept loop
    std::uint16_t port_ = 0;
    std::thread acceptThread_;

    std::mutex mutex_;
    bool stopping_ = false;                 // guarded by mutex_
    std::vector<int> openFds_;              // guarded by mutex_; connections being served
    std::vector<std::thread> connections_;  // guarded by mutex_
};

}  // namespace nimbora::test
