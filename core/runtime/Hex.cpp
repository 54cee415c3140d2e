/*
 * Converts between bytes and hex text. The encoders all end in the overload that fills a string,
 * and both decoders run decodeInto, differing only in who supplies the buffer and how large it is.
 */
#include "core/runtime/Hex.h"

#include <algorithm>

namespace nimbora {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes into `out` (at most out.size() bytes); returns the count written.
template <typename Byte>
std::size_t decodeInto(std::string_view hex, Byte* out, std::size_t capacity) {
    // Rounding up gives a last odd character its own byte: 5 characters make 3 bytes, unless the
    // capacity is smaller.
    const std::size_t count = std::min((hex.size() + 1) / 2, capacity);
    unsigned value = 0;  // keeps the last parsed chunk, as a failed scan leaves its target alone
    for (std::size_t i = 0; i < count; ++i) {
        const std::string_view chunk = hex.substr(2 * i, 2);
        const int high = hexValue(chunk[0]);
        if (high >= 0) {
            value = static_cast<unsigned>(high);
            if (chunk.size() == 2) {
                const int low = hexValue(chunk[1]);
                // A bad second character leaves the first digit as the whole value: "4g" gives
                // 0x04, whereas "g4" fails at the first and repeats the previous byte.
                if (low >= 0) value = value * 16 + static_cast<unsigned>(low);
            }
        }
        out[i] = static_cast<Byte>(value & 0xff);
    }
    return count;
}

}  // namespace

void hexEncode(std::span<const std::uint8_t> data, std::string& output) {
    // Built apart and moved in last, so output keeps its old text if the allocation throws, and
    // data may view output's own bytes.
    std::string text(data.size() * 2, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) {
        // High half first: 0xa7 becomes 'a', then '7'.
        text[2 * i] = kDigits[data[i] >> 4];
        text[2 * i + 1] = kDigits[data[i] & 0x0f];
    }
    output = std::move(text);
}

std::string hexEncode(std::span<const std::uint8_t> data) {
    std::string text;
    hexEncode(data, text);
    return text;
}

std::string hexEncodeString(std::string_view bytes) {
    return hexEncode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::size_t hexDecode(std::string_view hex, std::span<std::uint8_t> output) {
    return decodeInto(hex, output.data(), output.size());
}

std::string hexDecode(std::string_view hex) {
    std::string bytes((hex.size() + 1) / 2, '\0');
    decodeInto(hex, bytes.data(), bytes.size());
    return bytes;
}

std::string keypairText(std::span<const std::uint8_t, kKeypairSize> keypair) {
    return hexEncode(keypair.first<32>()) + ":" + hexEncode(keypair.last<32>());
}

}  // namespace nimbora
