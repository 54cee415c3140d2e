/*
 * Converts UTF-8 and wide strings to ICU's UTF-16 strings and back to wide ones, and hands out
 * ICU's shared normalisers, each loaded on first use.
 */
#include "core/runtime/UnicodeText.h"

#include <unicode/utf16.h>

#include <atomic>

namespace nimbora {

icu::UnicodeString unicodeFromUtf8(std::string_view text) {
    return icu::UnicodeString::fromUTF8(text);
}

icu::UnicodeString unicodeFromWide(std::wstring_view text) {
    icu::UnicodeString unicode;
    for (const wchar_t w : text) {
        // Each wchar_t is taken as a whole code point, so surrogates are not joined: the pair d83d
        // de00 gives two U+FFFD.
        const auto c = static_cast<UChar32>(w);
        unicode.append(isScalarValue(c) ? c : UChar32{0xfffd});
    }
    return unicode;
}

std::wstring wideFromUnicode(const icu::UnicodeString& text) {
    std::wstring wide;
    // The length counts UTF-16 units, which is never less than the number of code points, so the
    // loop does not reallocate.
    wide.reserve(static_cast<std::size_t>(text.length()));
    for (std::int32_t i = 0; i < text.length();) {
        UChar32 c = text.char32At(i);
        i += U16_LENGTH(c);
        if (U_IS_SURROGATE(c)) c = 0xfffd;  // an unpaired surrogate
        wide.push_back(static_cast<wchar_t>(c));
    }
    return wide;
}

namespace {

// The normaliser `get` returns, or null when ICU's data cannot be loaded.
const icu::Normalizer2* loadNormalizer(const icu::Normalizer2* (*get)(UErrorCode&)) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = get(status);
    return U_SUCCESS(status) ? normalizer : nullptr;
}

std::atomic<bool> nfkcDisabled{false};  // set once by a test, never cleared

}  // namespace

const icu::Normalizer2* nfkcNormalizer() {
    // The load runs once, even with concurrent first callers, and a failed load stays null for the
    // rest of the process.
    static const icu::Normalizer2* const instance = loadNormalizer(&icu::Normalizer2::getNFKCInstance);
    // Tested on each call, outside the cached pointer, so disabling also works after the
    // normaliser was loaded.
    return nfkcDisabled.load(std::memory_order_relaxed) ? nullptr : instance;
}

void disableNfkcNormalizerForTesting() {
    nfkcDisabled.store(true, std::memory_order_relaxed);
}

const icu::Normalizer2* nfdNormalizer() {
    static const icu::Normalizer2* const instance = loadNormalizer(&icu::Normalizer2::getNFDInstance);
    return instance;
}

}  // namespace nimbora
