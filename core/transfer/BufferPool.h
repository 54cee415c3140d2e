// A process-wide pool of fixed-size buffers, and its two sizes: the 4 MiB read buffers of
// whole-file uploads and the 512 KiB block buffers of the drive's open files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "core/blockstore/BlockCipher.h"

namespace nimbora {

// Buffers of `Size` bytes, reused and never freed while the process runs: the pool settles at the
// largest number borrowed at once. Any thread may call it.
template <std::size_t Size>
class BufferPool {
  public:
    using Buffer = std::unique_ptr<unsigned char[]>;
    static constexpr std::size_t kBufferSize = Size;

    // The process-wide pool of this size, created on first use and never destroyed.
    static BufferPool& instance() {
        static BufferPool* const pool = new BufferPool();
        return *pool;
    }

    BufferPool() = default;
    BufferPool(const BufferPool&) = delete;
    BufferPool& operator=(const BufferPool&) = delete;

    // The most recently returned spare buffer, or a new one (uninitialised content either way).
    // An allocation failure propagates with the pool unchanged.
    Buffer acquire() {
        std::lock_guard lock(mutex_);
        if (!spare_.empty()) {
            Buffer buffer = std::move(spare_.back());
            spare_.pop_back();
            return buffer;
        }
        return std::make_unique_for_overwrite<unsigned char[]>(Size);
    }

    // Keeps `buffer` as a spare, not cleared; null is ignored.
    void release(Buffer buffer) {
        if (!buffer) return;
        std::lock_guard lock(mutex_);
        try {
            spare_.push_back(std::move(buffer));
        } catch (const std::bad_alloc&) {
            // No room to keep it: the buffer is freed instead (handles release from destructors).
        }
    }

    std::size_t spareCount() const {
        std::lock_guard lock(mutex_);
        return spare_.size();
    }

  private:
    mutable std::mutex mutex_;
    std::vector<Buffer> spare_;  // guarded by mutex_; a stack, last returned on top
};

inline constexpr std::uint32_t kReadAheadBufferSize = 0x400000;  // 4 MiB: eight 512 KiB blocks
static_assert(kReadAheadBufferSize == 8 * kBlockSize);

using ReadAheadBufferPool = BufferPool<kReadAheadBufferSize>;
using BlockBufferPool = BufferPool<kBlockSize>;

}  // namespace nimbora
