// The channel message that asks the running program to act on one folder: the command word, a
// tab and the folder's path, framed as platform/shell/CommandSocket.h says.
//
// A path travels whole or not at all. The receiver splits the text at tabs and reads it as UTF-8,
// so a path with a tab or with bytes that are not UTF-8 would arrive naming another folder; such a
// path, an empty or relative one, and one longer than the system's longest path are not carried.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nimbora::faldrin {

// The longest path carried, in bytes (PATH_MAX without its terminator).
std::size_t longestCarriedPath();

// Why `path` cannot be sent as it stands, in words for a user; empty when it can: it is absolute,
// at most longestCarriedPath() bytes, valid UTF-8, and holds no tab or zero byte.
std::string pathRefusal(std::string_view path);

// True when pathRefusal(path) is empty.
bool isCarriablePath(std::string_view path);

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or code points past
// U+10FFFF).
bool isValidUtf8(std::string_view text);

// The framed message for `word` on `path`; nullopt when the path cannot be carried or the word is
// not one of kFaldrinCommands' words.
std::optional<std::string> faldrinMessage(std::string_view word, std::string_view path);

}  // namespace nimbora::faldrin
