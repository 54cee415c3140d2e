/*
 * Keeps one inotify watch per folder of a tree and turns the kernel's records into changed paths.
 * A walk goes from watchTree through addWatch, which files each folder in two maps that mirror
 * each other, or in missing_ when the watch fails. read() looks a record's watch number up in
 * those maps, so they must be right before the next record is handled; it therefore adds and drops
 * watches as it goes. Nothing is watched after open() until a caller asks for it, and folders in
 * missing_ wait for retryMissing.
 */
#include "platform/watch/DirectoryNotifier.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

#include "platform/watch/InotifyRecords.h"

namespace nimbora::inotify {
namespace {

// IN_ONLYDIR is a flag, not an event: adding a watch fails with ENOTDIR when the path is not a
// folder, which addWatch answers with Gone.
constexpr std::uint32_t kEvents = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE |
                                  IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// A read fails when the buffer cannot hold the next record; the longest takes 272 bytes (16 of
// header, 255 of name, a NUL), so 240 of them fit.
constexpr std::size_t kReadSize = 64 * 1024;

// The slash is added only when needed, so "/" and "etc" give "/etc". The maps compare paths as
// text, and "//etc" would be another folder to them.
std::string joined(const std::string& folder, std::string_view name) {
    std::string path = folder;
    if (path.empty() || path.back() != '/') path.push_back('/');
    path.append(name);
    return path;
}

// `path` is `folder` or lies below it.
bool isSameOrBelow(const std::string& path, const std::string& folder) {
    // The character after the prefix decides: "/a/bc" starts with "/a/b" but is not below it,
    // while "/a/b/c" is.
    if (path.compare(0, folder.size(), folder) != 0) return false;
    return path.size() == folder.size() || folder.back() == '/' || path[folder.size()] == '/';
}

// An entry that is a folder itself, not a link to one.
bool isFolderNoFollow(int dirFd, const char* name) {
    struct stat status {};
    return ::fstatat(dirFd, name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace

std::unique_ptr<DirectoryNotifier> DirectoryNotifier::open(std::filesystem::path root,
                                                           const std::atomic<bool>* cancel,
                                                           NotifierOptions options, int& error) {
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) {
        error = errno;
        return nullptr;
    }
    error = 0;
    return std::unique_ptr<DirectoryNotifier>(new DirectoryNotifier(fd, std::move(root), cancel, options));
}

DirectoryNotifier::DirectoryNotifier(int fd, std::filesystem::path root, const std::atomic<bool>* cancel,
                                     NotifierOptions options)
    : fd_(fd), root_(std::move(root)), cancel_(cancel), options_(options), buffer_(kReadSize) {}

DirectoryNotifier::~DirectoryNotifier() {
    ::close(fd_);  // drops every watch
}

std::optional<LimitHit> DirectoryNotifier::watchTree(const std::filesystem::path& folder) {
    std::optional<LimitHit> hit;
    std::vector<std::filesystem::path> pending{folder};
    while (!pending.empty() && !cancel_->load(std::memory_order_relaxed)) {
        const std::filesystem::path next = std::move(pending.back());
        pending.pop_back();
        // The watch comes before the listing. A subfolder made in between is then listed, reported
        // or both; in the other order it could be missed.
        if (addWatch(next, hit) != AddOutcome::Added) continue;
        // A folder whose subfolders cannot be listed stays missing, so that they are tried again.
        if (!listSubfolders(next, pending)) missing_.insert(next.native());
    }
    return hit;
}

std::optional<LimitHit> DirectoryNotifier::watchFolder(const std::filesystem::path& folder) {
    std::optional<LimitHit> hit;
    addWatch(folder, hit);
    return hit;
}

DirectoryNotifier::AddOutcome DirectoryNotifier::addWatch(const std::filesystem::path& folder,
                                                          std::optional<LimitHit>& hit) {
    const std::string& key = folder.native();
    const bool root = isRoot(key);
    int wd = -1;
    // Stands when the call below is skipped, so that the option's limit takes the same path as the
    // kernel's.
    int error = ENOSPC;
    // A path already watched passes even at the limit, since watching it again normally needs no
    // further watch.
    if (options_.watchLimit == 0 || watchOfPath_.contains(key) || pathOfWatch_.size() < options_.watchLimit) {
        wd = ::inotify_add_watch(fd_, key.c_str(), kEvents | (root ? 0 : IN_DONT_FOLLOW));
        error = errno;
    }
    if (wd >= 0) {
        // The kernel answers with the watch the folder already has, which may carry an old path.
        if (const auto known = pathOfWatch_.find(wd); known != pathOfWatch_.end() && known->second != key) {
            watchOfPath_.erase(known->second);
        }
        // The path now names another folder than the one watched before. Without its entry,
        // records of the older watch are skipped instead of being reported under this path.
        if (const auto old = watchOfPath_.find(key); old != watchOfPath_.end() && old->second != wd) {
            pathOfWatch_.erase(old->second);
        }
        // Both maps change together: each is the inverse of the other.
        pathOfWatch_[wd] = key;
        watchOfPath_[key] = wd;
        missing_.erase(key);
        return AddOutcome::Added;
    }
    // Gone, replaced by a file or by a link: its parent's rescan reports what is there now. The root
    // stays missing until it is back.
    if (!root && (error == ENOENT || error == ENOTDIR || error == ELOOP)) {
        missing_.erase(key);
        return AddOutcome::Gone;
    }
    missing_.insert(key);
    // Only the first limit hit of a walk is kept; other errors, such as a refused permission, just
    // leave the folder missing.
    if (error == ENOSPC && !hit) {
        hit =
            LimitHit{folder, options_.watchLimit != 0 ? options_.watchLimit : readLimit(kMaxUserWatchesFile),
                     kMaxUserWatchesFile};
    }
    return AddOutcome::Missing;
}

bool DirectoryNotifier::listSubfolders(const std::filesystem::path& folder,
                                       std::vector<std::filesystem::path>& out) const {
    const std::string& key = folder.native();
    const int fd = ::open(key.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (isRoot(key) ? 0 : O_NOFOLLOW));
    // A folder that has gone or become a link counts as listed: it has nothing to walk and needs
    // no retry.
    if (fd < 0) return errno == ENOENT || errno == ENOTDIR || errno == ELOOP;
    // On success the stream owns the descriptor and closedir closes it; on failure it is still
    // ours to close.
    DIR* listing = ::fdopendir(fd);
    if (listing == nullptr) {
        ::close(fd);
        return false;
    }
    bool complete = true;
    for (;;) {
        // readdir returns null both at the end and on an error, and only errno tells them apart,
        // so it is reset before each call.
        errno = 0;
        const dirent* entry = ::readdir(listing);
        if (entry == nullptr) {
            complete = errno == 0;
            break;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        // Some file systems leave the type unknown, and then the entry is looked up. A link is
        // reported as a link and stays out.
        const bool folderEntry =
            entry->d_type == DT_DIR || (entry->d_type == DT_UNKNOWN && isFolderNoFollow(fd, entry->d_name));
        if (folderEntry) out.emplace_back(joined(key, name));
    }
    ::closedir(listing);
    return complete;
}

void DirectoryNotifier::unwatchTree(const std::filesystem::path& folder) {
    const std::string& key = folder.native();
    // Names that share the prefix lie together, but siblings can sit among them: "/a/b", "/a/b-x",
    // "/a/b/c" is the sorted order. A sibling is therefore stepped over and does not end the loop.
    for (auto it = watchOfPath_.lower_bound(key); it != watchOfPath_.end() && it->first.starts_with(key);) {
        if (!isSameOrBelow(it->first, key)) {
            ++it;
            continue;
        }
        ::inotify_rm_watch(fd_, it->second);  // its IN_IGNORED record finds no watch and is skipped
        pathOfWatch_.erase(it->second);
        it = watchOfPath_.erase(it);
    }
    for (auto it = missing_.lower_bound(key); it != missing_.end() && it->starts_with(key);) {
        it = isSameOrBelow(*it, key) ? missing_.erase(it) : std::next(it);
    }
}

std::optional<LimitHit> DirectoryNotifier::retryMissing() {
    std::optional<LimitHit> hit;
    // A copy, because watchTree adds to and removes from missing_ while this loop runs.
    const std::vector<std::string> folders(missing_.begin(), missing_.end());
    for (const std::string& folder : folders) {
        if (cancel_->load(std::memory_order_relaxed)) break;
        if (!missing_.contains(folder)) continue;  // watched meanwhile with an ancestor
        std::optional<LimitHit> folderHit = watchTree(folder);
        if (!hit) hit = std::move(folderHit);
    }
    return hit;
}

void DirectoryNotifier::forgetWatch(int wd) {
    const auto it = pathOfWatch_.find(wd);
    if (it == pathOfWatch_.end()) return;
    // The path's entry goes only while it still names this watch, so a newer watch of the same
    // path keeps its own.
    if (const auto path = watchOfPath_.find(it->second); path != watchOfPath_.end() && path->second == wd) {
        watchOfPath_.erase(path);
    }
    pathOfWatch_.erase(it);
}

void DirectoryNotifier::dropAll() {
    for (const auto& [wd, path] : pathOfWatch_) ::inotify_rm_watch(fd_, wd);
    pathOfWatch_.clear();
    watchOfPath_.clear();
    missing_.clear();
    // With the root missing, the next retryMissing walks the whole tree again.
    missing_.insert(root_.native());
}

bool DirectoryNotifier::read(Notices& notices) {
    ssize_t got;
    do {
        got = ::read(fd_, buffer_.data(), buffer_.size());
    } while (got < 0 && errno == EINTR);
    // An empty queue ends here with EAGAIN, as the descriptor does not block.
    if (got <= 0) return false;

    std::vector<Record> records;
    if (!parseRecords(std::string_view(buffer_.data(), static_cast<std::size_t>(got)), records)) {
        notices.malformed = true;
    }
    for (const Record& record : records) {
        // Tested before the lookup: an overflow record carries watch -1, which would be skipped as
        // unknown.
        if (record.mask & IN_Q_OVERFLOW) {
            notices.overflow = true;
            continue;
        }
        const auto watch = pathOfWatch_.find(record.wd);
        if (watch == pathOfWatch_.end()) continue;  // a watch dropped before its records were read
        const bool self = record.name.empty();
        // A copy: the handling below may change the watches.
        std::string changed = self ? watch->second : joined(watch->second, record.name);

        if (record.mask & IN_IGNORED) {
            // The kernel dropped the watch: the folder was deleted or its file system unmounted.
            forgetWatch(record.wd);
            if (isRoot(changed)) {
                dropAll();
            } else if (!watchOfPath_.contains(changed) && isFolderNoFollow(AT_FDCWD, changed.c_str())) {
                missing_.insert(changed);  // a folder is there again (an unmounted file system's mount point)
            }
            continue;
        }
        const bool rootSelf = self && isRoot(changed);
        // The maps stay as they are here, since the kernel follows an unmount with IN_IGNORED for
        // the same watch.
        if (record.mask & IN_UNMOUNT) {
            if (rootSelf) notices.rootUnmounted = true;
            notices.changedPaths.emplace_back(std::move(changed));
            continue;
        }
        // A deleted folder below the root needs no clean-up here, as its IN_IGNORED record does
        // it. A rename from /r/a to /r/b has usually been dealt with by the parent's records:
        // IN_MOVED_FROM dropped the old watches, IN_MOVED_TO added new ones, and this record then
        // finds no watch.
        if (self && (record.mask & (IN_MOVE_SELF | IN_DELETE_SELF))) {
            if (rootSelf) {
                // A watch follows its folder: a moved root would report changes under the old path.
                notices.rootGone = true;
                dropAll();
            } else if (record.mask & IN_MOVE_SELF) {
                unwatchTree(changed);
            }
            notices.changedPaths.emplace_back(std::move(changed));
            continue;
        }
        if (record.mask & IN_ISDIR) {
            if (record.mask & (IN_CREATE | IN_MOVED_TO)) {
                // The whole tree is walked because subfolders made before this watch existed gave
                // no record of their own.
                std::optional<LimitHit> hit = watchTree(changed);
                if (!notices.limitHit) notices.limitHit = std::move(hit);
            } else if (record.mask & IN_MOVED_FROM) {
                unwatchTree(changed);
            }
            if (!(record.mask & (IN_DELETE | IN_MOVED_FROM))) notices.changedFolders.emplace_back(changed);
        }
        notices.changedPaths.emplace_back(std::move(changed));
    }
    return true;
}

}  // namespace nimbora::inotify
