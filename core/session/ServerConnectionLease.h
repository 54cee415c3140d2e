// Lends one pooled connection to the API host to its holder for as long as the lease lives.
#pragma once

namespace nimbora {

class ConnectionPool;
class ServerConnection;

// Used by one thread. The lent connection may be open or closed and may carry the session of
// an earlier login: every command connects, reconnects and resumes the session by itself.
class ServerConnectionLease {
  public:
    // An empty lease of the process-wide pool; nothing is taken until get.
    ServerConnectionLease();
    // An empty lease of `pool`, which must outlive the lease.
    explicit ServerConnectionLease(ConnectionPool& pool);
    // Gives the connection back.
    ~ServerConnectionLease();

    ServerConnectionLease(const ServerConnectionLease&) = delete;
    ServerConnectionLease& operator=(const ServerConnectionLease&) = delete;

    // The held connection; the first call takes one from the pool. Valid until release.
    ServerConnection* get();
    // Gives the connection back to the pool; the lease is empty again and may be used again.
    void release();

  private:
    ConnectionPool& pool_;
    ServerConnection* connection_ = nullptr;  // borrowed, not owned; null while empty
};

}  // namespace nimbora
