/*
 * Checks the conversion between bytes and hex text in both directions, with results returned as a
 * string or written into a caller's buffer. Decoding is lenient, so the tests pin down what
 * malformed text yields as well as the round trip of all 256 byte values.
 */
#include "core/runtime/Hex.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace nimbora {
namespace {

// Takes ints, so that the cases can list plain literals without a cast for each.
std::vector<std::uint8_t> bytes(std::initializer_list<int> values) {
    std::vector<std::uint8_t> out;
    for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

TEST(Hex, EncodesLowercasePairsInOrder) {
    EXPECT_EQ(hexEncode(bytes({0x00, 0x0f, 0xff})), "000fff");
    EXPECT_EQ(hexEncode(std::span<const std::uint8_t>()), "");
    EXPECT_EQ(hexEncodeString(std::string("\x01\xab\0z", 4)), "01ab007a");

    std::string replaced = "old content";
    // The old text must be replaced, not appended to.
    hexEncode(bytes({0xde, 0xad}), replaced);
    EXPECT_EQ(replaced, "dead");
}

TEST(Hex, DecodesLikeAScanOfTwoDigitChunks) {
    struct Case {
        const char* hex;
        std::vector<std::uint8_t> expected;
    };
    // Text is taken two characters at a time, and a lone last digit stands for a whole byte: "abc"
    // gives ab, 0c. A chunk that starts with a bad digit leaves the last value in place, which is
    // 0 at the start.
    const Case cases[] = {
        {"0fA0", bytes({0x0f, 0xa0})}, {"abc", bytes({0xab, 0x0c})},
        {"zz11", bytes({0x00, 0x11})},  // a bad first chunk writes 0
        {"11zz", bytes({0x11, 0x11})},  // a bad chunk repeats the previous byte
        {"1z", bytes({0x01})},          // digits up to the first non-digit
        {"FFff", bytes({0xff, 0xff})}, {"", bytes({})},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(hexDecode(c.hex), std::string(c.expected.begin(), c.expected.end())) << c.hex;
        // Two spare bytes with a known filling show whether decoding writes beyond its result.
        std::vector<std::uint8_t> out(c.expected.size() + 2, 0x5a);
        EXPECT_EQ(hexDecode(c.hex, out), c.expected.size()) << c.hex;
        EXPECT_TRUE(std::equal(c.expected.begin(), c.expected.end(), out.begin())) << c.hex;
        EXPECT_EQ(out[c.expected.size()], 0x5a) << "wrote past the decoded bytes for " << c.hex;
    }
}

TEST(Hex, DecodeNeverWritesPastTheCallersBuffer) {
    std::array<std::uint8_t, 3> out{};
    // Five bytes are encoded but the span holds two; the third array element must stay 0.
    EXPECT_EQ(hexDecode("0102030405", std::span<std::uint8_t>(out.data(), 2)), 2u);
    EXPECT_EQ(out, (std::array<std::uint8_t, 3>{1, 2, 0}));
}

TEST(Hex, RoundTripsEveryByteAndFormsKeypairText) {
    std::vector<std::uint8_t> all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
    const std::string text = hexEncode(all);
    ASSERT_EQ(text.size(), 512u);
    EXPECT_EQ(hexDecode(text), std::string(all.begin(), all.end()));

    std::array<std::uint8_t, kKeypairSize> keypair{};
    // The first 32 bytes become 64 ones and the rest 64 letters e; with the colon that makes 129
    // characters.
    for (std::size_t i = 0; i < keypair.size(); ++i)
        keypair[i] = static_cast<std::uint8_t>(i < 32 ? 0x11 : 0xee);
    const std::string line = keypairText(keypair);
    EXPECT_EQ(line.size(), 129u);
    EXPECT_EQ(line, std::string(64, '1') + ":" + std::string(64, 'e'));
}

}  // namespace
}  // namespace nimbora
