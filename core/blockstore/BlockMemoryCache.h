// A small in-memory cache of blocks by identifier that forgets the least recently used first.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace nimbora {

// A block's data, never changed once made: shared by the memory caches and their callers, so a
// block is not copied on its way in or out.
using BlockData = std::shared_ptr<const std::string>;

// Safe on any thread.
class BlockMemoryCache {
  public:
    explicit BlockMemoryCache(std::uint16_t capacity);

    BlockMemoryCache(const BlockMemoryCache&) = delete;
    BlockMemoryCache& operator=(const BlockMemoryCache&) = delete;

    // On a hit marks the entry used now and returns its data; null on a miss.
    BlockData get(const std::string& id);
    // Inserts or replaces the entry (`data` must not be null), marks it used now, then forgets the
    // least recently used entries while there are more than `capacity`.
    void put(const std::string& id, BlockData data);
    // Forgets the entry when present.
    void erase(const std::string& id);

    std::size_t size() const;

  private:
    // Identifiers, most recently used first.
    using UseOrder = std::list<std::string>;
    struct Entry {
        BlockData data;
        UseOrder::iterator use;  // this entry's place in useOrder_
    };

    using Entries = std::unordered_map<std::string, Entry>;

    const std::uint16_t capacity_;
    mutable std::mutex lock_;
    Entries entries_;    // guarded by lock_
    UseOrder useOrder_;  // guarded by lock_; same identifiers as entries_
};

}  // namespace nimbora
