// Text conversions: UTF-8 narrow text, wide text (UTF-32, wchar_t is 32 bits here), Unicode
// normalisation form KC (ICU), and small text tests. Every function is safe on any thread.
// A conversion that cannot be done gives an empty result.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nimbora {

static_assert(sizeof(wchar_t) == 4, "wide text is UTF-32");

// Invalid UTF-8 sequences become U+FFFD (one per maximal invalid subpart); code points that are
// not scalar values (surrogates, above U+10FFFF) become U+FFFD when encoding.
std::string wideToUtf8(std::wstring_view text);
std::wstring utf8ToWide(std::string_view text);
// utf8ToWide, lower-cased with full Unicode case mapping under the user's language.
std::wstring utf8ToLowerWide(std::string_view text);

// Form KC. Text that is already normalised comes back byte for byte (invalid UTF-8 included,
// whose U+FFFD stand-ins are normalised); other text is re-encoded from its normal form.
std::string normalizeUtf8Nfkc(std::string_view text);
std::wstring normalizeWideNfkc(std::wstring_view text);

// True when every non-empty word occurs in `text`, bytes compared after upper-casing each with
// the global locale's character classification (also true for no words).
bool containsAllWordsIgnoreCase(const std::vector<std::string>& words, std::string_view text);

// False when the text starts with ':', else true (also for an empty text).
bool lacksLeadingColon(std::wstring_view text);

// Decimal text of `value`, plain digits under every locale (at most 20 characters).
std::string int64ToString(std::uint64_t value);

}  // namespace nimbora
