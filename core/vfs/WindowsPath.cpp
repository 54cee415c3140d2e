/*
 * Splits Windows path text in one shared scan, after the first two or three characters have
 * settled whether it starts with a drive, a server or neither.
 */
#include "core/vfs/WindowsPath.h"

namespace nimbora {
std::vector<std::string> splitWindowsNames(std::string_view text) {
    std::vector<std::string> names;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        // The end of the text counts as one more separator, so the last name is added too.
        if (i < text.size() && !isWindowsSeparator(text[i])) continue;
        if (i > start) names.emplace_back(text.substr(start, i - start));
        start = i + 1;
    }
    return names;
}

WindowsPath parseWindowsPath(std::string_view text) {
    WindowsPath path;
    if (text.size() >= 2 && isDriveLetter(text[0]) && text[1] == ':') {
        path.kind = WindowsPathKind::kDrive;
        path.root = std::string(text.substr(0, 2));
        path.names = splitWindowsNames(text.substr(2));
    } else if (text.size() >= 3 && isWindowsSeparator(text[0]) && isWindowsSeparator(text[1]) &&
               !isWindowsSeparator(text[2])) {
        // The third character is no separator, so there is at least one name for front():
        // "//server/share" gives root "server" and names {"share"}.
        std::vector<std::string> names = splitWindowsNames(text);
        path.kind = WindowsPathKind::kNetwork;
        path.root = names.front();
        path.names.assign(names.begin() + 1, names.end());
    }
    return path;
}

bool isWindowsDriveRoot(const WindowsPath& path) {
    return path.kind == WindowsPathKind::kDrive && path.names.empty();
}

}  // namespace nimbora
