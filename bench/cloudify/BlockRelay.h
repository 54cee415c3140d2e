// The API host of the cloudify benchmark: an in-process TLS server on 127.0.0.1 that sits between
// the client and the local service. Every command goes on to the service over a connection of
// its own, except, in sink mode, "HAS:" and "PUT:", which it answers itself from the block ids it
// was sent (a "PUT:" whose payload's SHA-256 is not its id is answered "ERROR" and counted): as
// little work per block as a server can do, so that the client's own costs show. Either way it
// counts what the client sent, per connection, so that a run's figures come from exact counts.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/session/TlsStream.h"

namespace nimbora::bench {

// What the client sent, summed over the relay's connections.
struct RelayCounts {
    std::uint64_t lines = 0;
    std::uint64_t has = 0;
    std::uint64_t put = 0;
    std::uint64_t putBytes = 0;   // payload bytes of "PUT:"
    std::uint64_t badBlocks = 0;  // "PUT:" payloads whose SHA-256 is not their id (sink mode)
    std::uint64_t idDigest = 0;   // sum over "HAS:" lines and "PUT:" ids of a hash of each: order-free
    std::set<int> blockCarriers;  // connections that carried "HAS:" or "PUT:"
};

class BlockRelay {
  public:
    // Listens on 127.0.0.1 with `certificate` and `key` (PEM files); forwards to 127.0.0.1:
    // `servicePort`, whose certificate must be issued by `caBundle` for "localhost".
    BlockRelay(const std::string& certificate, const std::string& key, const std::string& caBundle,
               std::uint16_t servicePort);
    // Stops accepting, ends the open connections and joins their threads.
    ~BlockRelay();

    BlockRelay(const BlockRelay&) = delete;
    BlockRelay& operator=(const BlockRelay&) = delete;

    std::uint16_t port() const { return port_; }

    // Sink mode answers "HAS:" and "PUT:" here; otherwise they go to the service as well.
    void setSink(bool sink) { sink_ = sink; }
    // The counts since the last call, which starts them again from zero.
    RelayCounts takeCounts();
    // A command the relay could not pass on (an unknown word, a broken frame), for the summary.
    bool sawBrokenFrame() const { return broken_; }

  private:
    void acceptLoop();
    void run(int fd, int id);
    void serve(SSL* client, int id);

    TlsContext serverContext_;
    TlsContext clientContext_;
    std::uint16_t servicePort_ = 0;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> sink_{false};
    std::atomic<bool> broken_{false};
    std::thread acceptor_;
    std::vector<std::thread> workers_;  // touched by the acceptor only, joined after it

    std::mutex lock_;
    std::vector<int> open_;       // guarded by lock_: sockets of running connections
    RelayCounts counts_;          // guarded by lock_
    std::set<std::string> held_;  // guarded by lock_: block ids taken in sink mode
};

}  // namespace nimbora::bench
