// What a name of a folder's entry may be, wherever names arrive from outside this computer's
// drive: manifests, other computers' changes, local folders that are mirrored.
#pragma once

#include <string>
#include <string_view>

namespace nimbora {

// True when `text` is well-formed UTF-8 (a NUL byte is).
bool isWellFormedUtf8(std::string_view text);

// True for a usable entry name: not empty, not "." or "..", without "/", "\" or a NUL byte, and
// well-formed UTF-8.
bool isValidEntryName(std::string_view name);

// `text` for a log line: control characters (and DEL) as "\xNN", a backslash doubled.
std::string escapedForLog(std::string_view text);

}  // namespace nimbora
