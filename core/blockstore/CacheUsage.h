// The size accounting of the local block cache: the limit the user set and the bytes the block
// stores hold, with the eviction that a lower limit starts.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "core/runtime/SafeSingleton.h"

namespace nimbora {

// SafeSingleton<CacheUsage>::instance() is the one account of the process. Any thread may call it.
// The block stores add to the usage while they hold their own locks, so the core start creates it
// before any thread takes a store lock (createBlockStores, CacheAccessors.h).
class CacheUsage : public SafeSingleton<CacheUsage> {
  public:
    CacheUsage(const CacheUsage&) = delete;
    CacheUsage& operator=(const CacheUsage&) = delete;

    // Limit of the local block cache in bytes; 0 means no limit. No lock.
    std::uint64_t getCacheSizeLimit() const { return cacheSizeLimit_.load(); }
    // Bytes the block stores have added and subtracted in this run. No lock.
    std::uint64_t getCacheUsage() const { return static_cast<std::uint64_t>(cacheUsage_.load()); }
    // Adds a signed amount to the usage (two's complement) and returns the new usage.
    std::int64_t addCacheUsage(std::int64_t amount);
    // The limit minus the usage (negative when the usage exceeds it), or -1 without a limit.
    std::int64_t getFreeCacheSpace();
    // Sets the limit. A limit below the usage first evicts the difference from the "cache" store;
    // removing the limit (0) evicts nothing. Adds the new limit to the usage counter "CacheSize".
    // Returns the limit now set.
    std::uint64_t setCacheSize(std::uint64_t newLimit);

  private:
    friend class SafeSingleton<CacheUsage>;
    CacheUsage() = default;

    // Written under mutex_, read without it.
    std::atomic<std::uint64_t> cacheSizeLimit_{0};
    std::atomic<std::int64_t> cacheUsage_{0};
    // Recursive: setCacheSize evicts from the "cache" store while it holds the lock, and the store
    // calls addCacheUsage back on the same thread.
    std::recursive_mutex mutex_;
};

}  // namespace nimbora
