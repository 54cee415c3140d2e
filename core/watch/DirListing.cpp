/*
 * Opens a folder, reads its entries with readdir and asks statx for the status of each one
 * relative to the open descriptor. Going by the descriptor keeps the queries on the folder that
 * was opened, even if its path is renamed meanwhile. A caller can take a folder's identity first
 * and pass it to a later listing, which fails if the path then leads to another folder. The
 * entries are filled only when the result is Listed.
 */
#include "core/watch/DirListing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>
#include <string_view>

namespace nimbora {
namespace {

// Opens the folder at `path`; -1 with errno set on failure.
int openFolder(const std::string& path, bool followLink) {
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW);
    // PATH_MAX counts the closing null, so a path of exactly that many characters already needs
    // chunks.
    if (path.size() < PATH_MAX) return ::open(path.c_str(), flags);
    // Too long for one call: each chunk up to a separator is shorter than the limit.
    int fd = AT_FDCWD;
    std::size_t at = 0;
    for (;;) {
        const bool last = path.size() - at < PATH_MAX;
        const std::size_t cut = last ? path.size() : path.rfind('/', at + PATH_MAX - 1);
        int next = -1;
        if (cut != std::string::npos && cut > at) {
            const std::string chunk = path.substr(at, cut - at);
            // Folders on the way are opened with O_PATH, which needs no read permission on them;
            // O_NOFOLLOW can apply only to the last chunk.
            next = ::openat(fd, chunk.c_str(), last ? flags : O_PATH | O_DIRECTORY | O_CLOEXEC);
        } else {
            errno = ENAMETOOLONG;  // one name longer than the limit
        }
        // close may change errno, and listDirectory tells Missing from Failed by it.
        const int error = errno;
        if (fd != AT_FDCWD) ::close(fd);
        errno = error;
        if (next < 0 || last) return next;
        fd = next;
        at = cut + 1;
    }
}

DirListingEntry entryOf(int dirFd, const dirent& entry) {
    DirListingEntry listed;
    listed.name = entry.d_name;
    // Some file systems give DT_UNKNOWN here, so a type read by statx below takes precedence.
    listed.kind = entry.d_type == DT_DIR ? 1 : 2;
    struct statx status {};
    if (::statx(dirFd, entry.d_name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
                STATX_TYPE | STATX_MTIME | STATX_SIZE, &status) != 0) {
        return listed;
    }
    listed.statusRead = true;
    if (status.stx_mask & STATX_TYPE) listed.kind = S_ISDIR(status.stx_mode) ? 1 : 2;
    if (status.stx_mask & STATX_MTIME) {
        listed.lastWriteTime = status.stx_mtime.tv_sec * 1'000'000'000LL + status.stx_mtime.tv_nsec;
    }
    if (status.stx_mask & STATX_SIZE) listed.size = static_cast<std::int64_t>(status.stx_size);
    return listed;
}

}  // namespace

std::optional<FolderIdentity> folderIdentity(const std::filesystem::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return std::nullopt;
    return FolderIdentity{static_cast<std::uint64_t>(status.st_dev),
                          static_cast<std::uint64_t>(status.st_ino)};
}

ListingResult listDirectory(const std::filesystem::path& dir, bool followLink, const FolderIdentity* expected,
                            std::vector<DirListingEntry>& entries) {
    entries.clear();
    const std::filesystem::path last = dir.filename();
    if (last == "." || last == "..") return ListingResult::Failed;

    const int fd = openFolder(dir.native(), followLink);
    if (fd < 0) {
        return errno == ENOENT || errno == ENOTDIR || errno == ELOOP ? ListingResult::Missing
                                                                     : ListingResult::Failed;
    }
    if (expected != nullptr) {
        struct stat status {};
        // Compared on the open descriptor, so the path cannot be swapped between the check and the
        // reading.
        if (::fstat(fd, &status) != 0 ||
            FolderIdentity{static_cast<std::uint64_t>(status.st_dev),
                           static_cast<std::uint64_t>(status.st_ino)} != *expected) {
            ::close(fd);
            return ListingResult::Failed;
        }
    }
    // On success the stream owns fd and closedir closes it; on failure it is still ours to close.
    DIR* listing = ::fdopendir(fd);
    if (listing == nullptr) {
        ::close(fd);
        return ListingResult::Failed;
    }
    ListingResult result = ListingResult::Listed;
    for (;;) {
        // readdir returns null both at the end and on an error, and the calls in entryOf may leave
        // errno set, so it is cleared before each read.
        errno = 0;
        const dirent* entry = ::readdir(listing);
        if (entry == nullptr) {
            if (errno != 0) result = ListingResult::Failed;
            break;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        entries.push_back(entryOf(fd, *entry));
    }
    ::closedir(listing);
    // The watcher takes names absent from a listing as deleted, so a partial one must not get out.
    if (result == ListingResult::Failed) entries.clear();
    return result;
}

}  // namespace nimbora
