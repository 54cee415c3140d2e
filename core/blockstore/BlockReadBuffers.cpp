/*
 * Recycles string buffers between block reads: take hands one out, share wraps it once filled, and
 * the deleter of the shared block passes it to giveBack. The free list is the only state that
 * changes, and its lock is not held while a new buffer is allocated.
 */
#include "core/blockstore/BlockReadBuffers.h"

#include <utility>

namespace nimbora {

std::shared_ptr<BlockReadBuffers> BlockReadBuffers::create(std::size_t kept, std::size_t largest) {
    return std::shared_ptr<BlockReadBuffers>(new BlockReadBuffers(kept, largest));
}

BlockReadBuffers::BlockReadBuffers(std::size_t kept, std::size_t largest) : kept_(kept), largest_(largest) {}

std::unique_ptr<std::string> BlockReadBuffers::take() {
    {
        std::lock_guard guard(lock_);
        if (!free_.empty()) {
            std::unique_ptr<std::string> buffer = std::move(free_.back());
            free_.pop_back();
            return buffer;
        }
    }
    return std::make_unique<std::string>();
}

BlockData BlockReadBuffers::share(std::unique_ptr<std::string> filled) {
    // The deleter holds this reference, which keeps the pool alive until the last block is
    // released.
    std::shared_ptr<BlockReadBuffers> self = shared_from_this();
    return BlockData(filled.release(), [self = std::move(self)](const std::string* buffer) {
        self->giveBack(std::unique_ptr<std::string>(const_cast<std::string*>(buffer)));
    });
}

void BlockReadBuffers::giveBack(std::unique_ptr<std::string> buffer) {
    if (buffer->capacity() > largest_) return;
    std::lock_guard guard(lock_);
    if (free_.size() < kept_) free_.push_back(std::move(buffer));
}

}  // namespace nimbora
