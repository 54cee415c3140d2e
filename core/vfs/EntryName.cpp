/*
 * Checks names and text for well-formed UTF-8 and makes text printable on one log line.
 */
#include "core/vfs/EntryName.h"

#include <unicode/utf8.h>

#include <cstdint>

namespace nimbora {

bool isValidEntryName(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    // The length 3 is given because the NUL would otherwise end the literal and drop out of the
    // set.
    if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return false;
    return isWellFormedUtf8(name);
}

bool isWellFormedUtf8(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    for (std::int32_t i = 0; i < length;) {
        UChar32 c;
        // U8_NEXT moves `i` past the sequence it reads and sets `c` negative when that is
        // ill-formed.
        U8_NEXT(bytes, i, length, c);
        if (c < 0) return false;
    }
    return true;
}

std::string escapedForLog(std::string_view text) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // A newline becomes "\x0a"; bytes from 0x80 up pass unchanged, which keeps UTF-8 letters
        // readable.
        if (byte < 0x20 || byte == 0x7f) {
            escaped += "\\x";
            escaped += kDigits[byte >> 4];
            escaped += kDigits[byte & 0x0f];
        } else if (c == '\\') {
            escaped += "\\\\";
        } else {
            escaped += c;
        }
    }
    return escaped;
}

}  // namespace nimbora
