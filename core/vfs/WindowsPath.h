// Paths written by the Windows grammar, as folder records made on other computers carry them: a
// drive ("D:", "D:\", "C:\Users\ann\Photos") or a network share ("\\server\share\Music",
// "//server/share/Music"), "\" and "/" both separating names.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace nimbora {

enum class WindowsPathKind {
    kNone,     // no drive letter and no network root: not a Windows path
    kDrive,    // a drive letter and a colon
    kNetwork,  // two separators and a server name
};

struct WindowsPath {
    WindowsPathKind kind = WindowsPathKind::kNone;
    std::string root;                // "D:" or the server's name
    std::vector<std::string> names;  // the names after the root (after the server for a share)
};

// `text` taken apart by the Windows grammar; empty names (doubled separators) are dropped. Three
// or more leading separators make no network root.
// "/" or "\\", which both separate names in a Windows path.
constexpr bool isWindowsSeparator(char c) {
    return c == '/' || c == '\\';
}

// A letter that can name a drive ("D" of "D:"): ASCII letters only.
constexpr bool isDriveLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

WindowsPath parseWindowsPath(std::string_view text);

// True when the path is a drive letter alone ("D:", "D:\", "D:/").
bool isWindowsDriveRoot(const WindowsPath& path);

// The names of `text` split at "/" and "\", empty ones dropped.
std::vector<std::string> splitWindowsNames(std::string_view text);

}  // namespace nimbora
