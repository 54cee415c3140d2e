/*
 * Compares blockChecksum with zlib's crc32_z over slices of one pseudo-random buffer. Each length
 * in the table is tried at 64 successive start offsets, so code that treats unaligned heads or
 * short tails differently from whole words is covered too.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "core/blockstore/BlockFile.h"

namespace nimbora {
namespace {

// The block files' checksum is zlib's crc32: a block file written by any earlier version reads back.
TEST(BlockFileTest, ChecksumEqualsZlibCrc32ForEveryLengthAndAlignment) {
    constexpr std::size_t kLargest = 524288 + 4;
    constexpr std::size_t kAlignments = 64;
    // The 64 spare bytes let the longest slice start at offset 63 and still end inside the buffer.
    std::string bytes(kLargest + kAlignments, '\0');
    // The start value must not be zero: shifting and xoring zero gives zero, and the buffer would
    // stay all zeros.
    std::uint64_t x = 0x9e3779b97f4a7c15ull;
    for (char& c : bytes) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = static_cast<char>(x);
    }
    const std::size_t lengths[] = {0,     1,     2,     3,      4,      7,      8,       15,   16,
                                   17,    31,    32,    33,     63,     64,     65,      127,  128,
                                   129,   255,   256,   257,    1023,   1024,   4095,    4096, 4097,
                                   65535, 65536, 65537, 524287, 524288, 524289, kLargest};
    for (const std::size_t length : lengths) {
        for (std::size_t offset = 0; offset < kAlignments; ++offset) {
            const std::string_view data(bytes.data() + offset, length);
            const auto expected = static_cast<std::uint32_t>(::crc32_z(
                ::crc32_z(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(data.data()), data.size()));
            ASSERT_EQ(blockChecksum(data), expected) << "length " << length << ", offset " << offset;
        }
    }
}

}  // namespace
}  // namespace nimbora
