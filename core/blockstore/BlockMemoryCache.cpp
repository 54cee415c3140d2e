#include "core/blockstore/BlockMemoryCache.h"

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
    BlockData dropped;  // released after the lock
    std::lock_guard guard(lock_);
    if (const auto it = entries_.find(id); it != entries_.end()) {
        useOrder_.splice(useOrder_.begin(), useOrder_, it->second.use);
        dropped = std::exchange(it->second.data, std::move(data));
        return;
    }
    useOrder_.push_front(id);
    entries_.emplace(id, Entry{std::move(data), useOrder_.begin()});
    while (entries_.size() > capacity_) {
        const auto oldest = entries_.find(useOrder_.back());
        dropped = std::move(oldest->second.data);
        entries_.erase(oldest);
        useOrder_.pop_back();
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
