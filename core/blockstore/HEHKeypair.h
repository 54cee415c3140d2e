// A block keypair: what manifests, block lists and the upload queue carry to
// name one encrypted block. Also a storage format: a file's block list is an
// array of these 65-byte records, stored and encrypted as it is.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace nimbora {

inline constexpr std::size_t kBlockIdSize = 32;
inline constexpr std::size_t kBlockKeySize = 32;

struct HEHKeypair {
    std::array<std::uint8_t, kBlockIdSize> blockId{};  // SHA-256 of the ciphertext
    std::array<std::uint8_t, kBlockKeySize> key{};     // SHA-256 of the plaintext
    std::uint8_t region = 0;
};

// Every keypair this system makes carries this region; it never changes.
inline constexpr std::uint8_t kDefaultRegion = 0;

inline constexpr std::size_t kKeypairRecordSize = 65;
static_assert(sizeof(HEHKeypair) == kKeypairRecordSize, "a keypair record is 65 bytes, unpadded");
static_assert(std::is_standard_layout_v<HEHKeypair> && std::is_trivially_copyable_v<HEHKeypair>,
              "keypairs are copied as raw 65-byte records");

}  // namespace nimbora
