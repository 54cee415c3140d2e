/*
 * Keeps the ids being fetched in one locked set: own waits until an id is free, tryOwn gives up at
 * once, and destroying the returned Claim frees the id.
 */
#include "core/transfer/BlockFetchOwners.h"

#include <utility>

namespace nimbora {

BlockFetchOwners& BlockFetchOwners::process() {
    static BlockFetchOwners owners;
    return owners;
}

BlockFetchOwners::Claim::~Claim() {
    if (owners_ != nullptr) owners_->release(id_);
}

// The source's owner becomes null, so its destructor releases nothing.
BlockFetchOwners::Claim::Claim(Claim&& other) noexcept
    : owners_(std::exchange(other.owners_, nullptr)), id_(std::move(other.id_)) {}

BlockFetchOwners::Claim BlockFetchOwners::own(const std::string& id) {
    std::unique_lock guard(lock_);
    released_.wait(guard, [&] { return !owned_.contains(id); });
    owned_.insert(id);
    return Claim(this, id);
}

BlockFetchOwners::Claim BlockFetchOwners::tryOwn(const std::string& id) {
    std::lock_guard guard(lock_);
    if (!owned_.insert(id).second) return {};
    return Claim(this, id);
}

void BlockFetchOwners::release(const std::string& id) {
    {
        std::lock_guard guard(lock_);
        owned_.erase(id);
    }
    // Waiters for different ids share this condition variable; waking just one could pick a waiter
    // whose id is still owned.
    released_.notify_all();
}

}  // namespace nimbora
