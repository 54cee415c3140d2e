/*
 * Keeps the byte count and the limit of the block cache under one recursive lock, so that the sum,
 * the free space and an eviction each work on values no other thread changes midway.
 */
#include "core/blockstore/CacheUsage.h"

#include "core/blockstore/CacheAccessors.h"
#include "core/blockstore/CacheManager.h"
#include "core/runtime/Analytics.h"

namespace nimbora {

std::int64_t CacheUsage::addCacheUsage(std::int64_t amount) {
    std::lock_guard lock(mutex_);
    // The sum is formed unsigned because it wraps there, while a signed overflow would be
    // undefined.
    const auto usage = static_cast<std::uint64_t>(cacheUsage_.load()) + static_cast<std::uint64_t>(amount);
    cacheUsage_ = static_cast<std::int64_t>(usage);
    return cacheUsage_;
}

std::int64_t CacheUsage::getFreeCacheSpace() {
    std::lock_guard lock(mutex_);
    const std::uint64_t limit = cacheSizeLimit_.load();
    if (limit == 0) return -1;
    return static_cast<std::int64_t>(limit - static_cast<std::uint64_t>(cacheUsage_.load()));
}

std::uint64_t CacheUsage::setCacheSize(std::uint64_t newLimit) {
    // Reached before the lock: creating a store takes the singleton lock and calls back into this one.
    CacheManager* cache = blockCache();
    outgoingCache();
    std::lock_guard lock(mutex_);
    const auto usage = static_cast<std::uint64_t>(cacheUsage_.load());
    // Usage 700 with a new limit of 500 frees 200 bytes; the old limit stays in force until
    // freeSpace returns.
    if (newLimit != 0 && usage > newLimit) cache->freeSpace(usage - newLimit);
    cacheSizeLimit_ = newLimit;
    SafeSingleton<Analytics>::instance()->addToCounter("CacheSize", static_cast<std::int64_t>(newLimit));
    return cacheSizeLimit_;
}

}  // namespace nimbora
