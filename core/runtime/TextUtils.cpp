/*
 * Converts between UTF-8 and wide text, normalises and lower-cases through ICU, and offers a few
 * small text tests. The two basic converters work one code point at a time without ICU strings;
 * the case and normalisation functions go through icu::UnicodeString and convert back at the end.
 * No state is kept between calls.
 */
#include "core/runtime/TextUtils.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <locale>

#include "core/runtime/UnicodeText.h"

namespace nimbora {

std::wstring utf8ToWide(std::string_view text) {
    std::wstring wide;
    // A code point takes at least one byte, so this capacity is enough.
    wide.reserve(text.size());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    for (std::int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT_OR_FFFD(bytes, i, length, c);
        wide.push_back(static_cast<wchar_t>(c));
    }
    return wide;
}

std::string wideToUtf8(std::wstring_view text) {
    std::string narrow;
    narrow.reserve(text.size());
    for (const wchar_t w : text) {
        auto c = static_cast<UChar32>(w);
        // U8_APPEND_UNSAFE does no checking, so surrogates and out-of-range values must be
        // replaced first.
        if (!isScalarValue(c)) c = 0xfffd;
        char buffer[U8_MAX_LENGTH];
        std::int32_t length = 0;
        U8_APPEND_UNSAFE(buffer, length, c);
        narrow.append(buffer, static_cast<std::size_t>(length));
    }
    return narrow;
}

std::wstring utf8ToLowerWide(std::string_view text) {
    icu::UnicodeString unicode = unicodeFromUtf8(text);
    // Results depend on the locale: "I" becomes "i" in English but a dotless "ı" in Turkish.
    unicode.toLower();  // the default locale: the user's language
    return wideFromUnicode(unicode);
}

std::string normalizeUtf8Nfkc(std::string_view text) {
    if (text.empty()) return std::string();
    const icu::Normalizer2* nfkc = nfkcNormalizer();
    // Without the normalizer the round trip only replaces invalid bytes with U+FFFD.
    if (nfkc == nullptr) return wideToUtf8(utf8ToWide(text));
    const icu::UnicodeString unicode = unicodeFromUtf8(text);
    UErrorCode status = U_ZERO_ERROR;
    if (nfkc->isNormalized(unicode, status) && U_SUCCESS(status)) return std::string(text);
    // ICU calls do nothing when entered with a failed status, so an error from the check must be
    // cleared before normalising.
    status = U_ZERO_ERROR;
    const icu::UnicodeString normal = nfkc->normalize(unicode, status);
    if (U_FAILURE(status)) return std::string();
    std::string result;
    normal.toUTF8String(result);
    return result;
}

std::wstring normalizeWideNfkc(std::wstring_view text) {
    const icu::Normalizer2* nfkc = nfkcNormalizer();
    if (nfkc == nullptr) return std::wstring(text);
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString normal = nfkc->normalize(unicodeFromWide(text), status);
    if (U_FAILURE(status)) return std::wstring();
    return wideFromUnicode(normal);
}

bool containsAllWordsIgnoreCase(const std::vector<std::string>& words, std::string_view text) {
    // A copy of the current global locale; it must outlive the facet reference taken from it.
    const std::locale locale;
    const auto& ctype = std::use_facet<std::ctype<char>>(locale);
    const auto equal = [&ctype](char a, char b) { return ctype.toupper(a) == ctype.toupper(b); };
    for (const std::string& word : words) {
        // In an empty text, searching for an empty word would return the end and count as missing.
        if (word.empty()) continue;
        // Words are sought independently, so order is free and matches may overlap: "ab" and "bc"
        // both occur in "abc".
        if (std::search(text.begin(), text.end(), word.begin(), word.end(), equal) == text.end())
            return false;
    }
    return true;
}

bool lacksLeadingColon(std::wstring_view text) {
    return text.empty() || text.front() != L':';
}

std::string int64ToString(std::uint64_t value) {
    // The largest value, 18446744073709551615, has exactly 20 digits, so to_chars cannot run out
    // of room. It writes no terminator; result.ptr marks the end.
    char buffer[20];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

}  // namespace nimbora
