// Crossing between paths and UTF-8 text, and the case-insensitive path-text operations that a
// directory move uses.
//
// Paths are native byte paths: toNarrowString and toWidePath are byte-exact, so a name that is
// not valid UTF-8 survives a round trip and can be opened again. "/" is the separator; a
// backslash is an ordinary name character and is never turned into "/".
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace nimbora {

std::string toNarrowString(const std::filesystem::path& path);
std::filesystem::path toWidePath(std::string_view text);

// When `prefix`'s elements lead `path` (compared exactly, element by element), the remaining
// elements are appended to `replacement` with joinPath; otherwise `path` is returned unchanged.
std::filesystem::path replacePathPrefix(const std::filesystem::path& path,
                                        const std::filesystem::path& prefix,
                                        const std::filesystem::path& replacement);
std::string replacePathPrefixUtf8(std::string_view path, std::string_view prefix,
                                  std::string_view replacement);

// Caseless comparison form: canonical decomposition (NFD), then full upper-casing with the
// locale-independent root rules (ICU). Bytes that are not valid UTF-8 compare as they are.
//
// True when `text` is `prefix`, or lies below it (starts with prefix + "/"), in comparison form.
bool isSameOrSubPathIgnoreCase(std::string_view text, std::string_view prefix);

// Replaces the first occurrence of `from` in `text`, found in comparison form, by `to`. The
// occurrence is mapped back to the exact bytes of `text` it came from, so characters whose case
// forms differ in length do not shift the cut. Without an occurrence `text` is unchanged.
void replaceFirstIgnoreCase(std::string& text, std::string_view from, std::string_view to);

}  // namespace nimbora
