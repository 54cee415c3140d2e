// Internal to the runtime library: ICU conversions shared by the text and path-text helpers.
// Other subsystems use TextUtils.h, PathText.h and UnicodeNormalizer.h.
#pragma once

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "core/runtime/UnicodeNormalizer.h"

namespace nimbora {

// A Unicode scalar value: a code point that is not a surrogate.
inline bool isScalarValue(UChar32 c) {
    const auto u = static_cast<std::uint32_t>(c);
    return u < 0xd800 || (u > 0xdfff && u <= 0x10ffff);
}

// Invalid UTF-8 and invalid code points become U+FFFD.
icu::UnicodeString unicodeFromUtf8(std::string_view text);
icu::UnicodeString unicodeFromWide(std::wstring_view text);
std::wstring wideFromUnicode(const icu::UnicodeString& text);

// ICU's process-wide NFD normaliser; null when ICU's data cannot be loaded. The NFKC one is
// nfkcNormalizer (UnicodeNormalizer.h).
const icu::Normalizer2* nfdNormalizer();

}  // namespace nimbora
