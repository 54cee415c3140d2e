/*
 * Keeps at most one pooled connection, taken by the first get and handed back by release or the
 * destructor.
 */
#include "core/session/ServerConnectionLease.h"

#include "core/session/ConnectionPool.h"

namespace nimbora {

ServerConnectionLease::ServerConnectionLease() : pool_(ConnectionPool::processPool()) {}

ServerConnectionLease::ServerConnectionLease(ConnectionPool& pool) : pool_(pool) {}

ServerConnectionLease::~ServerConnectionLease() {
    release();
}

ServerConnection* ServerConnectionLease::get() {
    if (connection_ == nullptr) connection_ = pool_.take();
    return connection_;
}

void ServerConnectionLease::release() {
    if (connection_ == nullptr) return;
    pool_.giveBack(connection_);
    // Cleared so that a later release, the destructor's included, cannot give the connection back
    // twice.
    connection_ = nullptr;
}

}  // namespace nimbora
