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

BlockFetchOwners::Claim::Claim(Claim&& other) noexcept
    : owners_(std::exchange(other.owners_, nullptr)), id_(std::move(other.id_)) {}

BlockFetchOwners::Claim BlockFetchOwners::own(const std::string& id, bool& waited) {
    std::unique_lock guard(lock_);
    waited = false;
    while (owned_.contains(id)) {
        waited = true;
        released_.wait(guard);
    }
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
    released_.notify_all();
}

}  // namespace nimbora
