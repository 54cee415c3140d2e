// Buffers of blocks read from their files, given back for the next read once the last holder of a
// block lets it go. A read into a given-back buffer of the same size neither zero-fills a new
// buffer nor faults in fresh pages, which on a read of 512 KiB costs about as much as the read.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/blockstore/BlockMemoryCache.h"

namespace nimbora {

// Safe on any thread. Shared by its store and by every block it hands out, so a block may outlive
// the store.
class BlockReadBuffers : public std::enable_shared_from_this<BlockReadBuffers> {
  public:
    // Keeps at most `kept` given-back buffers, each of at most `largest` bytes of capacity.
    static std::shared_ptr<BlockReadBuffers> create(std::size_t kept, std::size_t largest);

    BlockReadBuffers(const BlockReadBuffers&) = delete;
    BlockReadBuffers& operator=(const BlockReadBuffers&) = delete;

    // A buffer to read into: a given-back one, still holding its old bytes, or a new empty one.
    std::unique_ptr<std::string> take();

    // Shares a filled buffer as a block's data; it comes back here when its last holder lets it go.
    BlockData share(std::unique_ptr<std::string> filled);

    // Keeps `buffer` for a later take, unless enough are kept or it is too large.
    void giveBack(std::unique_ptr<std::string> buffer);

  private:
    BlockReadBuffers(std::size_t kept, std::size_t largest);

    const std::size_t kept_;
    const std::size_t largest_;
    std::mutex lock_;
    std::vector<std::unique_ptr<std::string>> free_;  // guarded by lock_
};

}  // namespace nimbora
