/*
 * Holds ciphertexts in a list ordered by age, with a hash map from identifier to list node, so
 * eviction and lookup need no scan. List, map and byte total change together under one mutex. An
 * entry leaves through take, which hands over ownership, or through eviction in keep.
 */
#include "core/transfer/KeptCiphertexts.h"

#include <cstring>
#include <utility>

namespace nimbora {

KeptCiphertexts& KeptCiphertexts::instance() {
    // Never destroyed: detached upload workers may still take from it at exit.
    static KeptCiphertexts* const store = new KeptCiphertexts(kProcessBudget);
    return *store;
}

std::size_t KeptCiphertexts::IdHash::operator()(const BlockId& id) const noexcept {
    // Identifiers are SHA-256 digests: any eight of their bytes are spread evenly.
    std::size_t hash = 0;
    std::memcpy(&hash, id.data(), sizeof(hash));
    return hash;
}

void KeptCiphertexts::keep(KeptCiphertext kept) {
    if (!kept.block || !kept.block->ciphertext) return;
    const std::uint64_t size = kept.block->ciphertextLength;
    if (size > budget_) return;
    // Copied now, because the move into the list empties `kept` before the map needs the key.
    const BlockId id = kept.block->keypair.blockId;
    Order dropped;  // freed outside the lock
    {
        std::lock_guard lock(mutex_);
        if (ids_.contains(id)) return;
        // With a budget of 100 and entries of 40, 30 and 20, a new 35 evicts only the 40, leaving
        // 85.
        while (bytes_ + size > budget_ && !order_.empty()) {
            ids_.erase(order_.front().block->keypair.blockId);
            bytes_ -= order_.front().block->ciphertextLength;
            dropped.splice(dropped.end(), order_, order_.begin());
        }
        order_.push_back(std::move(kept));
        ids_.emplace(id, std::prev(order_.end()));
        bytes_ += size;
    }
}

KeptCiphertext KeptCiphertexts::take(const BlockId& blockId) {
    std::lock_guard lock(mutex_);
    const auto found = ids_.find(blockId);
    if (found == ids_.end()) return {};
    KeptCiphertext kept = std::move(*found->second);
    // The list node goes first: its iterator is stored in the map entry erased next.
    order_.erase(found->second);
    ids_.erase(found);
    bytes_ -= kept.block->ciphertextLength;
    return kept;
}

bool KeptCiphertexts::contains(const BlockId& blockId) const {
    std::lock_guard lock(mutex_);
    return ids_.contains(blockId);
}

std::uint64_t KeptCiphertexts::bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
}

std::size_t KeptCiphertexts::count() const {
    std::lock_guard lock(mutex_);
    return order_.size();
}

}  // namespace nimbora
