// The 8-byte header in front of every encrypted block and header-form record:
// byte 0 reserved, byte 1 flags (bit 0: body is a zlib stream), bytes 2-3
// reserved, bytes 4-7 plaintext length before compression (little-endian).
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "core/blockstore/BlockCipher.h"

namespace nimbora {

using BlockHeaderBytes = std::array<std::uint8_t, kBlockHeaderSize>;

struct BlockHeader {
    bool compressed = false;
    std::uint32_t length = 0;  // plaintext length before compression
};

BlockHeaderBytes encodeBlockHeader(bool compressed, std::uint32_t length);

// Checks a decrypted buffer of `plainLength` bytes before its body is used:
// nullopt when it is shorter than the header, when an uncompressed body is
// shorter than the header says, or when a compressed body claims more than
// maxInflatedLength. Only bit 0 of the flags is looked at.
std::optional<BlockHeader> readBlockHeader(const std::uint8_t* plain, std::uint64_t plainLength,
                                           std::uint64_t ciphertextLength);

// The largest inflated length accepted for a ciphertext of `ciphertextLength`
// bytes: deflate expands at most 1032:1, and nothing stored exceeds the 511 MiB
// manifest limit plus a little. Block lists and manifests are blocks too, so
// the 512 KiB block size is no bound.
std::uint64_t maxInflatedLength(std::uint64_t ciphertextLength);

// zlib `uncompress` of `bodyLength` bytes into `length` bytes at `output`;
// true only when it succeeds with exactly `length` bytes.
bool inflateExactly(const std::uint8_t* body, std::uint64_t bodyLength, std::uint8_t* output,
                    std::uint32_t length);

}  // namespace nimbora
