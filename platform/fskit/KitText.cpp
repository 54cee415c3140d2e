/*
 * Converts names between UTF-8 and wide strings, folds them for comparison without regard to case,
 * and checks them before use. Everything rests on one strict decoder and one encoder, both working
 * a code point at a time. The strict conversions give up on the whole string at the first bad
 * unit, while the lossy encoder and the folding always return a string. No state is shared, so
 * calls may come in any order and from several threads.
 */
#include "platform/fskit/KitText.h"

#include <unicode/uchar.h>

#include <cerrno>
#include <cstdint>

namespace nimbora::fskit {

namespace {

// Counted in UTF-8 bytes, not characters: 86 characters of three bytes each make 258 and are too
// long.
constexpr std::size_t kMaxNameBytes = 255;

bool isScalarValue(char32_t c) {
    return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
}

void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// Decodes the code point at `pos`, advancing it; nullopt for an invalid sequence.
std::optional<char32_t> nextCodePoint(std::string_view in, std::size_t& pos) {
    // The caller ensures pos < in.size(). On failure `pos` stays where it was, which foldCase
    // relies on.
    const auto lead = static_cast<std::uint8_t>(in[pos]);
    if (lead < 0x80) {
        ++pos;
        return lead;
    }
    std::size_t length = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, value = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, value = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, value = lead & 0x07, minimum = 0x10000;
    } else {
        return std::nullopt;
    }
    // Checked before the loop, so a sequence cut off at the end is never read past the view.
    if (in.size() - pos < length) return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<std::uint8_t>(in[pos + i]);
        if ((next & 0xC0) != 0x80) return std::nullopt;
        value = (value << 6) | (next & 0x3F);
    }
    // The minimum refuses overlong forms: C0 80 decodes to 0, below 0x80. ED A0 80 gives 0xD800, a
    // surrogate, and fails too.
    if (value < minimum || !isScalarValue(value)) return std::nullopt;
    pos += length;
    return value;
}

}  // namespace

std::optional<std::wstring> decodeUtf8(std::string_view utf8) {
    std::wstring out;
    out.reserve(utf8.size());
    for (std::size_t pos = 0; pos < utf8.size();) {
        const auto c = nextCodePoint(utf8, pos);
        if (!c) return std::nullopt;
        out.push_back(static_cast<wchar_t>(*c));
    }
    return out;
}

std::optional<std::string> encodeUtf8(std::wstring_view wide) {
    std::string out;
    out.reserve(wide.size());
    // Each wchar_t is taken as a whole code point, so surrogate pairs are not joined but refused.
    for (const wchar_t w : wide) {
        const auto c = static_cast<char32_t>(w);
        if (!isScalarValue(c)) return std::nullopt;
        appendUtf8(out, c);
    }
    return out;
}

std::string encodeUtf8Lossy(std::wstring_view wide) {
    std::string out;
    out.reserve(wide.size());
    for (const wchar_t w : wide) {
        const auto c = static_cast<char32_t>(w);
        appendUtf8(out, isScalarValue(c) ? c : U'\uFFFD');
    }
    return out;
}

std::string foldCase(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t pos = 0; pos < utf8.size();) {
        const auto c = nextCodePoint(utf8, pos);
        if (!c) {  // not reached for checked names; keep the byte as it is
            out.push_back(utf8[pos++]);
            continue;
        }
        // Simple folding maps one code point to one, so "ß" does not become "ss". The byte length
        // can still change: the Kelvin sign's three bytes become "k".
        appendUtf8(out, static_cast<char32_t>(u_foldCase(static_cast<UChar32>(*c), U_FOLD_CASE_DEFAULT)));
    }
    return out;
}

int checkName(std::string_view name) {
    // Length is tested first, so an overlong name yields ENAMETOOLONG even if it is also
    // malformed.
    if (name.size() > kMaxNameBytes) return ENAMETOOLONG;
    if (name.empty() || name.find('\\') != std::string_view::npos) return EINVAL;
    if (!decodeUtf8(name)) return EINVAL;
    return 0;
}

}  // namespace nimbora::fskit
