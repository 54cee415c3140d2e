#include "core/blockstore/BlockMemoryCache.h"

#include <iterator>
#include <utility>

namespace nimbora {

BlockMemoryCache::BlockMemoryCache(std::uint16_t capacity) : capacity_(capacity) {}

BlockData BlockMemoryCache::get(const std::string& id) {
    std::lock_guard guard(lock_);
    const auto it = entries_.find(id);
    if (it == entries_.end()) return nullptr;
    useOrder_.splice(useOrder_.begin(), useOrder_, it->second.use);
    return it->second.data;
}

void BlockMemoryCache::put(const std::string& id, BlockData data) {
    // The entry's nodes are made before the lock and a forgotten entry's freed after it: the lock
    // is held only to find, link and unlink them, so that reading threads seldom wait for one another.
    UseOrder use{id};
    Entries made;
    made.emplace(id, Entry{std::move(data), use.begin()});
    Entries::node_type entry = made.extract(made.begin());
    UseOrder forgottenUse;
    Entries::node_type forgotten;
    std::lock_guard guard(lock_);
    if (const auto it = entries_.find(id); it != entries_.end()) {
        useOrder_.splice(useOrder_.begin(), useOrder_, it->second.use);
        std::swap(it->second.data, entry.mapped().data);  // the old data goes with `entry`
        return;
    }
    useOrder_.splice(useOrder_.begin(), use);
    entries_.insert(std::move(entry));
    // One entry more than before: the cache held at most `capacity` entries.
    if (entries_.size() > capacity_) {
        forgotten = entries_.extract(useOrder_.back());
        forgottenUse.splice(forgottenUse.begin(), useOrder_, std::prev(useOrder_.end()));
    }
}

void BlockMemoryCache::erase(const std::string& id) {
    BlockData dropped;  // released after the lock
    std::lock_guard guard(lock_);
    const auto it = entries_.find(id);
    if (it == entries_.end()) return;
    dropped = std::move(it->second.data);
    useOrder_.erase(it->second.use);
    entries_.erase(it);
}

std::size_t BlockMemoryCache::size() const {
    std::lock_guard guard(lock_);
    return entries_.size();
}

}  // namespace nimbora
