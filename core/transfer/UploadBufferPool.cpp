#include "core/transfer/UploadBufferPool.h"

#include <new>

namespace nimbora {

ReadAheadBufferPool& ReadAheadBufferPool::instance() {
    static ReadAheadBufferPool* const pool = new ReadAheadBufferPool();  // never destroyed
    return *pool;
}

ReadAheadBufferPool::Buffer ReadAheadBufferPool::acquire() {
    std::lock_guard lock(mutex_);
    if (!spare_.empty()) {
        Buffer buffer = std::move(spare_.back());
        spare_.pop_back();
        return buffer;
    }
    return std::make_unique_for_overwrite<unsigned char[]>(kReadAheadBufferSize);
}

void ReadAheadBufferPool::release(Buffer buffer) {
    if (!buffer) return;
    std::lock_guard lock(mutex_);
    try {
        spare_.push_back(std::move(buffer));
    } catch (const std::bad_alloc&) {
        // No room to keep it: the buffer is freed instead (handles release from destructors).
    }
}

std::size_t ReadAheadBufferPool::spareCount() const {
    std::lock_guard lock(mutex_);
    return spare_.size();
}

}  // namespace nimbora
