/*
 * Draws 128 bits from a freshly seeded Mersenne Twister, overwrites six of them with the version
 * and variant, and prints the bytes as hex.
 */
#include "core/session/UuidGenerator.h"

#include <array>
#include <cstdint>
#include <random>

namespace nimbora {

std::string generateUuidString() {
    std::random_device entropy;
    std::array<std::uint32_t, 8> seed{};
    for (std::uint32_t& word : seed) word = entropy();
    std::seed_seq sequence(seed.begin(), seed.end());
    std::mt19937 generator(sequence);

    std::array<std::uint8_t, 16> bytes{};
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
        const std::uint32_t word = generator();
        for (std::size_t j = 0; j < 4; ++j) bytes[i + j] = static_cast<std::uint8_t>(word >> (8 * j));
    }
    // Only the high half changes: 0xa7 becomes 0x47, so the third group starts with 4.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
    // The top two bits become 10: 0xff turns into 0xbf, so the fourth group starts with 8, 9, a or
    // b.
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant

    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 0x0f];
    }
    return text;
}

}  // namespace nimbora
