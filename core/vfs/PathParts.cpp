/*
 * Cuts, joins and compares paths purely as text, without touching the disk. Splitting accepts both
 * separators and yields a directory with "/" only, whereas the other string helpers treat "\" as
 * part of a name.
 */
#include "core/vfs/PathParts.h"

#include <algorithm>

#include "core/vfs/EntryName.h"

namespace nimbora {

PathParts::PathParts(std::string_view path) {
    const std::size_t cut = path.find_last_of("/\\");
    if (cut == std::string_view::npos) {
        dir_ = "/";
        name_ = path;
        return;
    }
    // A path ending in a separator gets an empty name: "/a/" gives "/a" and "".
    name_ = path.substr(cut + 1);
    dir_ = path.substr(0, cut);
    while (dir_.size() > 1 && (dir_.back() == '/' || dir_.back() == '\\')) dir_.remove_suffix(1);
    // Empty for "/x", a lone "\" for "\x\y" cut down to its root; both mean the root.
    if (dir_.empty() || dir_ == "\\") {
        dir_ = "/";
    } else if (dir_.find('\\') != std::string_view::npos) {
        // Never empty here, which matters because dir() takes an empty ownedDir_ to mean that the
        // borrowed view is valid.
        ownedDir_ = dir_;
        std::replace(ownedDir_.begin(), ownedDir_.end(), '\\', '/');
    }
}

std::string childPath(std::string_view dir, std::string_view name) {
    std::string path(dir);
    if (path.empty() || path.back() != '/') path += '/';
    path += name;
    return path;
}

std::string lastPathComponent(std::string_view path) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    const std::size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool isAtOrBelow(const std::filesystem::path& path, const std::filesystem::path& folder) {
    // Below "/a", "/a/b" gives "b" and "/ab" gives "../ab"; equal paths give ".". The result is
    // empty when only one of the two is absolute.
    const std::filesystem::path relative =
        path.lexically_normal().lexically_relative(folder.lexically_normal());
    return !relative.empty() && *relative.begin() != "..";
}

bool hasValidComponents(std::string_view dir) {
    if (!dir.empty() && dir.front() == '/') dir.remove_prefix(1);
    if (dir.empty()) return true;
    for (std::size_t start = 0;;) {
        const std::size_t slash = dir.find('/', start);
        // After the last slash the count is npos, which takes the rest of the text.
        if (!isValidEntryName(dir.substr(start, slash == std::string_view::npos ? slash : slash - start))) {
            return false;
        }
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

}  // namespace nimbora
