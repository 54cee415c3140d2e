/*
 * Builds and checks the 8-byte header in front of a block's body, and inflates compressed bodies.
 * readBlockHeader tests the claimed length against a bound from maxInflatedLength before a caller
 * sizes an output buffer by it, and inflateExactly then holds the stream to that same length.
 */
#include "core/blockstore/BlockHeader.h"

#include <zlib.h>

#include <algorithm>

#include "core/runtime/BuildSettings.h"

namespace nimbora {
namespace {

// Largest plaintext any reader accepts (the manifest limit) plus room for the
// header and zlib's framing.
constexpr std::uint64_t kMaxInflated = settings::kMaxManifestBytes + 65536ull;
// Deflate's best case is 1032 output bytes per input byte, plus framing.
constexpr std::uint64_t kMaxDeflateRatio = 1032;

}  // namespace

BlockHeaderBytes encodeBlockHeader(bool compressed, std::uint32_t length) {
    return {0,
            compressed ? kHeaderCompressed : std::uint8_t{0},
            0,
            0,
            static_cast<std::uint8_t>(length),
            static_cast<std::uint8_t>(length >> 8),
            static_cast<std::uint8_t>(length >> 16),
            static_cast<std::uint8_t>(length >> 24)};
}

std::uint64_t maxInflatedLength(std::uint64_t ciphertextLength) {
    // Without this case the subtraction below would wrap around for a ciphertext shorter than the
    // header.
    if (ciphertextLength <= kBlockHeaderSize) return 64;
    const std::uint64_t body = ciphertextLength - kBlockHeaderSize;
    // Dividing the limit instead of multiplying the body keeps a huge length from overflowing.
    // Below it, a 108-byte ciphertext has a body of 100 and may inflate to 1032 * 100 + 64 =
    // 103264 bytes.
    if (body > kMaxInflated / kMaxDeflateRatio) return kMaxInflated;
    return std::min(kMaxInflated, kMaxDeflateRatio * body + 64);
}

std::optional<BlockHeader> readBlockHeader(const std::uint8_t* plain, std::uint64_t plainLength,
                                           std::uint64_t ciphertextLength) {
    if (plainLength < kBlockHeaderSize) return std::nullopt;
    BlockHeader header;
    header.compressed = (plain[1] & kHeaderCompressed) != 0;
    header.length = static_cast<std::uint32_t>(plain[4]) | static_cast<std::uint32_t>(plain[5]) << 8 |
                    static_cast<std::uint32_t>(plain[6]) << 16 | static_cast<std::uint32_t>(plain[7]) << 24;
    const std::uint64_t body = plainLength - kBlockHeaderSize;
    // An uncompressed body may be longer than the header says, but not shorter: 24 plain bytes
    // allow a length up to 16.
    if (header.compressed ? header.length > maxInflatedLength(ciphertextLength) : header.length > body) {
        return std::nullopt;
    }
    return header;
}

bool inflateExactly(const std::uint8_t* body, std::uint64_t bodyLength, std::uint8_t* output,
                    std::uint32_t length) {
    // Goes in as the room at `output` and comes back as the bytes written, so a stream that ends
    // early is caught by the comparison below.
    uLongf produced = length;
    const int rc = ::uncompress(output, &produced, body, static_cast<uLong>(bodyLength));
    return rc == Z_OK && produced == length;
}

}  // namespace nimbora
