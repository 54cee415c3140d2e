/*
 * Draws 16 random bytes from the kernel, overwrites the version and variant bits, and prints the
 * result as hex digits with dashes.
 */
#include "core/runtime/UuidGenerator.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <system_error>

namespace nimbora {
namespace {

// Fills `bytes` from the kernel's random source, which blocks only until it is first seeded.
void fillRandom(std::array<std::uint8_t, 16>& bytes) {
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        // A call may deliver fewer bytes than asked for, so each round requests only the rest,
        // behind what is already filled.
        const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got < 0) {
            // A signal arrived before any byte was delivered; nothing is lost by asking again.
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        filled += static_cast<std::size_t>(got);
    }
}

}  // namespace

std::string generateUuidString() {
    std::array<std::uint8_t, 16> bytes{};
    fillRandom(bytes);
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
    // Only the top two bits are replaced: 0xff becomes 0xbf, so this byte's first digit is 8, 9, a
    // or b.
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
