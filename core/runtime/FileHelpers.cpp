/*
 * Wraps path joining, file writing, removal and renaming for the core. Functions built on POSIX or
 * C calls report failure by their result and errno, while those built on std::filesystem throw.
 * writeFileAtomically relies on writeAll to fill its temporary file.
 */
#include "core/runtime/FileHelpers.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/runtime/TextUtils.h"

namespace nimbora {

bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        // May take fewer bytes than offered: if 4 of 10 are written, the next round offers the
        // remaining 6.
        const ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

std::filesystem::path joinPath(const std::filesystem::path& a, const std::filesystem::path& b) {
    const std::string& left = a.native();
    const std::string& right = b.native();
    if (right.empty()) return a;
    std::string joined = left;
    // Slashes are added but never removed: "a/" joined with "/b" gives "a//b".
    if (!left.empty() && left.back() != '/' && right.front() != '/') joined.push_back('/');
    joined += right;
    return std::filesystem::path(std::move(joined));
}

std::filesystem::path makeWidePath(std::wstring_view text) {
    return std::filesystem::path(wideToUtf8(text));
}

void FileCloser::operator()(std::FILE* file) const {
    std::fclose(file);
}

FilePtr openFile(const std::filesystem::path& path, const char* mode) {
    return FilePtr(std::fopen(path.c_str(), mode));
}

bool removePath(const std::filesystem::path& path) {
    return std::filesystem::remove(path);
}

void renamePath(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::filesystem::rename(from, to);
}

bool writeFileAtomically(const std::filesystem::path& path, std::string_view data) {
    std::string temp = path.native() + ".tmp-XXXXXX";
    // Replaces the X characters in temp with a unique name, so temp is the real path from here on.
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) return false;
    // The data must be on disk before the rename, or a crash could leave the new name on
    // incomplete content.
    bool ok = writeAll(fd, data) && ::fsync(fd) == 0;
    int error = errno;
    // A failed close counts as a failed write, but an earlier error keeps its own errno.
    if (::close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        ::unlink(temp.c_str());
        errno = error;
        return false;
    }
    // Make the rename itself durable; a folder that cannot be synced does not undo it.
    const std::filesystem::path folder =
        path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

}  // namespace nimbora
