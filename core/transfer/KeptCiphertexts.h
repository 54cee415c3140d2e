// The ciphertexts of blocks writeBlock staged, kept in memory for the background uploader: the
// block was encrypted once to learn its identifier, and the uploader sends those bytes instead of
// encrypting the staged plaintext again. Bounded in bytes: once more is kept, the oldest go first,
// and the uploader encrypts such a block's plaintext in "cache" again, which gives the same bytes
// (the cipher takes no random input).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "core/blockstore/BlockResults.h"
#include "core/blockstore/HEHKeypair.h"

namespace nimbora {

// A staged block's ciphertext and the length of its plaintext (the third field of its "PUT:").
struct KeptCiphertext {
    std::unique_ptr<EncryptedBlock> block;
    std::uint64_t plainLength = 0;
};

class KeptCiphertexts {
  public:
    // The bytes the process keeps: 128 full blocks.
    static constexpr std::uint64_t kProcessBudget = std::uint64_t{64} << 20;

    // The process's store, used by writeBlock and the background uploader.
    static KeptCiphertexts& instance();

    // Keeps at most `budget` bytes of ciphertext.
    explicit KeptCiphertexts(std::uint64_t budget) : budget_(budget) {}
    KeptCiphertexts(const KeptCiphertexts&) = delete;
    KeptCiphertexts& operator=(const KeptCiphertexts&) = delete;

    // Keeps `kept` under its block's identifier, dropping the oldest until the bytes kept fit the
    // budget (a block larger than the budget is not kept). A block already kept stays as it is.
    void keep(KeptCiphertext kept);

    // Takes the ciphertext of block `blockId` out; an empty result (null block) when none is kept.
    KeptCiphertext take(const std::array<std::uint8_t, kBlockIdSize>& blockId);

    bool contains(const std::array<std::uint8_t, kBlockIdSize>& blockId) const;

    std::uint64_t bytes() const;
    std::size_t count() const;

  private:
    using BlockId = std::array<std::uint8_t, kBlockIdSize>;
    struct IdHash {
        std::size_t operator()(const BlockId& id) const noexcept;
    };
    using Order = std::list<KeptCiphertext>;

    const std::uint64_t budget_;
    mutable std::mutex mutex_;
    Order order_;                                               // oldest first; guarded by mutex_
    std::unordered_map<BlockId, Order::iterator, IdHash> ids_;  // guarded by mutex_
    std::uint64_t bytes_ = 0;                                   // guarded by mutex_
};

}  // namespace nimbora
