/*
 * Lends server connections and takes them back for reuse. owned_ holds each connection's lifetime,
 * while idleConnections_ queues raw pointers to those not lent; take() removes from the front and
 * giveBack() appends at the back. One mutex guards both lists and the set of connections to close
 * on return.
 */
#include "core/session/ConnectionPool.h"

#include <algorithm>
#include <utility>

#include "core/session/ServerConnection.h"

namespace nimbora {

ConnectionPool::ConnectionPool() : ConnectionPool([] { return std::make_unique<ServerConnection>(); }) {}

ConnectionPool::ConnectionPool(Factory factory) : factory_(std::move(factory)) {}

ConnectionPool::~ConnectionPool() = default;

ConnectionPool& ConnectionPool::processPool() {
    // Never destroyed: detached threads may still hold leases while the process exits.
    static auto* const pool = new ConnectionPool();
    return *pool;
}

// With A and B idle, A is lent first and, once returned, queues behind B. The factory runs under a
// non-recursive mutex and must not call back into this pool. Growing owned_ moves only the
// unique_ptrs, so pointers already lent stay valid.
ServerConnection* ConnectionPool::take() {
    std::lock_guard lock(idleConnectionsMutex_);
    if (!idleConnections_.empty()) {
        ServerConnection* connection = idleConnections_.front();
        idleConnections_.pop_front();
        return connection;
    }
    owned_.reserve(owned_.size() + 1);  // so that the push below cannot leak the new connection
    owned_.push_back(factory_());
    return owned_.back().get();
}

void ConnectionPool::giveBack(ServerConnection* connection) {
    if (connection == nullptr) return;
    std::lock_guard lock(idleConnectionsMutex_);
    // Erasing the mark as it is tested makes the close happen once per closeConnections().
    if (closeOnReturn_.erase(connection) != 0) connection->close();
    idleConnections_.push_back(connection);
}

// Marks everything owned, then unmarks and closes the idle ones, which leaves exactly the lent
// ones marked. With A, B and C owned and only B idle, B closes now while A and C keep their marks.
void ConnectionPool::closeConnections() {
    std::lock_guard lock(idleConnectionsMutex_);
    for (const std::unique_ptr<ServerConnection>& connection : owned_)
        closeOnReturn_.insert(connection.get());
    for (ServerConnection* idle : idleConnections_) {
        closeOnReturn_.erase(idle);
        idle->close();
    }
}

void ConnectionPool::dropIdleConnections() {
    std::vector<std::unique_ptr<ServerConnection>> dropped;
    {
        std::lock_guard lock(idleConnectionsMutex_);
        for (ServerConnection* idle : idleConnections_) {
            closeOnReturn_.erase(idle);
            const auto owner = std::find_if(owned_.begin(), owned_.end(), [idle](const auto& connection) {
                return connection.get() == idle;
            });
            // Moved out before the erase, which would otherwise destroy the connection under the
            // lock. The search result is used unchecked because each idle pointer has its owner in
            // owned_.
            dropped.push_back(std::move(*owner));
            owned_.erase(owner);
        }
        idleConnections_.clear();
    }
    // `dropped` closes them as it goes, outside the lock.
}

// Counts what is owned now: with three owned and one idle, it gives 2 after dropIdleConnections().
std::size_t ConnectionPool::size() const {
    std::lock_guard lock(idleConnectionsMutex_);
    return owned_.size();
}

std::size_t ConnectionPool::idleCount() const {
    std::lock_guard lock(idleConnectionsMutex_);
    return idleConnections_.size();
}

}  // namespace nimbora
