#include "core/blockstore/BlockMemoryCache.h"

#include <utility>

namespace nimbora {

BlockMemoryCache::BlockMemoryCache(std::uint16_t capacity) : capacity_(capacity) {}

bool BlockMemoryCache::get(const std::string& id, std::string& data) {
    Data found;
    {
        std::lock_guard guard(lock_);
        const auto it = entries_.find(id);
        if (it == entries_.end()) return false;
        useOrder_.splice(useOrder_.begin(), useOrder_, it->second.use);
        found = it->second.data;
    }
    data = *found;
    return true;
}

void BlockMemoryCache::put(const std::string& id, const std::string& data) {
    auto copy = std::make_shared<const std::string>(data);
    Data dropped;  // released after the lock
    std::lock_guard guard(lock_);
    if (const auto it = entries_.find(id); it != entries_.end()) {
        useOrder_.splice(useOrder_.begin(), useOrder_, it->second.use);
        dropped = std::exchange(it->second.data, std::move(copy));
        return;
    }
    useOrder_.push_front(id);
    entries_.emplace(id, Entry{std::move(copy), useOrder_.begin()});
    while (entries_.size() > capacity_) {
        const auto oldest = entries_.find(useOrder_.back());
        dropped = std::move(oldest->second.data);
        entries_.erase(oldest);
        useOrder_.pop_back();
    }
}

void BlockMemoryCache::erase(const std::string& id) {
    std::lock_guard guard(lock_);
    const auto it = entries_.find(id);
    if (it == entries_.end()) return;
    useOrder_.erase(it->second.use);
    entries_.erase(it);
}

std::size_t BlockMemoryCache::size() const {
    std::lock_guard guard(lock_);
    return entries_.size();
}

}  // namespace nimbora
