// Text of the kit: names arrive from the kernel as UTF-8 bytes and reach the
// handlers as wide text (one code point per wchar_t). Conversions here are
// strict, so every name the kit hands on converts back to the same bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nimbora::fskit {

// The code points of valid UTF-8 (no overlong forms, no surrogates); nullopt otherwise.
std::optional<std::wstring> decodeUtf8(std::string_view utf8);
// UTF-8 of valid code points; nullopt when `wide` holds a surrogate or a value above U+10FFFF.
std::optional<std::string> encodeUtf8(std::wstring_view wide);
// As encodeUtf8, with U+FFFD in place of each invalid code point (for messages).
std::string encodeUtf8Lossy(std::wstring_view wide);

// The key under which the case-insensitive tree files a name: each code point
// replaced by its simple case folding (Unicode CaseFolding.txt, status C and S).
// `utf8` must be valid UTF-8.
std::string foldCase(std::string_view utf8);

// Why a name from the kernel cannot name a file of the kit, as an errno value
// (EINVAL: invalid UTF-8 or a backslash; ENAMETOOLONG: over 255 bytes), or 0.
int checkName(std::string_view name);

}  // namespace nimbora::fskit
