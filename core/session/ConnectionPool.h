// The idle connections to the API host. Connections are lent through ServerConnectionLease and
// come back when the lease ends; the pool never closes or destroys a lent one and grows to the
// largest number of leases held at once. It is a queue: the connection idle longest is lent
// first (it may be closed or past the idle limit; it reconnects at its next request).
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

namespace nimbora {

class ServerConnection;

class ConnectionPool {
  public:
    using Factory = std::function<std::unique_ptr<ServerConnection>()>;

    // New connections come from `factory`; by default a ServerConnection for the current API
    // host (whose first construction in the process runs the network start and the bootstrap).
    ConnectionPool();
    explicit ConnectionPool(Factory factory);
    // Destroys every connection it made: no lease of this pool may outlive it.
    ~ConnectionPool();

    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    // The process-wide pool, never destroyed.
    static ConnectionPool& processPool();

    // The connection at the front of the idle list, or a new one when none is idle (made under
    // the pool lock, so other borrowers wait for it). The caller has it to itself until giveBack.
    ServerConnection* take();
    // Appends a taken connection at the back of the idle list (closed first when
    // closeConnections ran while it was lent).
    void giveBack(ServerConnection* connection);

    // Closes every idle connection now and every lent one when it comes back, so that each
    // connects anew at its next request and resumes the process's current session: after a
    // sign-in, no request goes out on a connection still bound to the previous account.
    void closeConnections();

    // Destroys the idle connections, so that the next lease makes a new one for the current
    // host and settings; lent ones stay.
    void dropIdleConnections();

    // Connections made so far (the most leases ever held at once) and those idle now.
    std::size_t size() const;
    std::size_t idleCount() const;

  private:
    Factory factory_;
    mutable std::mutex idleConnectionsMutex_;
    std::list<ServerConnection*> idleConnections_;          // guarded by idleConnectionsMutex_
    std::vector<std::unique_ptr<ServerConnection>> owned_;  // guarded by idleConnectionsMutex_
    // Lent when closeConnections ran: closed as they come back. Guarded by idleConnectionsMutex_.
    std::unordered_set<ServerConnection*> closeOnReturn_;
};

}  // namespace nimbora
