// A small in-memory cache of blocks by identifier that forgets the least recently used first.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace nimbora {

// Safe on any thread. Block data is shared between the cache and a copy being handed out, so the
// lock is never held while a block's bytes are copied.
class BlockMemoryCache {
  public:
    explicit BlockMemoryCache(std::uint16_t capacity);

    BlockMemoryCache(const BlockMemoryCache&) = delete;
    BlockMemoryCache& operator=(const BlockMemoryCache&) = delete;

    // On a hit marks the entry used now, copies its data to `data` and returns true.
    bool get(const std::string& id, std::string& data);
    // Inserts or replaces the entry, marks it used now, then forgets the least recently used
    // entries while there are more than `capacity`.
    void put(const std::string& id, const std::string& data);
    // Forgets the entry when present.
    void erase(const std::string& id);

    std::size_t size() const;

  private:
    using Data = std::shared_ptr<const std::string>;
    // Identifiers, most recently used first.
    using UseOrder = std::list<std::string>;
    struct Entry {
        Data data;
        UseOrder::iterator use;  // this entry's place in useOrder_
    };

    const std::uint16_t capacity_;
    mutable std::mutex lock_;
    std::unordered_map<std::string, Entry> entries_;  // guarded by lock_
    UseOrder useOrder_;                               // guarded by lock_; same identifiers as entries_
};

}  // namespace nimbora
