/*
 * Looks at files the way a system rooted at one folder would see them. The constructor opens that
 * folder once, and open() resolves each relative path against the held descriptor; status(),
 * readLink(), readText() and list() go through it and so share its rules for links. Failed system
 * calls are reported as errno values, and a root that did not open makes open() repeat the
 * constructor's error. list() passes no error on and answers with an empty vector.
 */
#include "tools/ostrel/RootFolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace nimbora::ostrel {

FileDescriptor::~FileDescriptor() {
    // Descriptor 0 is a valid one, so -1 marks an empty object; a moved-from or released one
    // closes nothing.
    if (fd_ >= 0) ::close(fd_);
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    // Without this test a self-move would close the descriptor and then keep its stale number.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

RootFolder::RootFolder(const std::filesystem::path& root)
    : root_(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {
    if (!root_) openError_ = errno;
}

FileDescriptor RootFolder::open(const std::string& relative, int flags, int& error) const {
    error = 0;
    if (!root_) {
        error = openError_;
        return FileDescriptor();
    }
    // The mode stays 0, which openat2 demands when the flags create no file.
    struct open_how how {};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    // Absolute links and ".." stay under the root; /proc's links to elsewhere are not followed.
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
    // openat2 refuses an empty path, so "" is turned into the root folder itself.
    const std::string path = relative.empty() ? "." : relative;
    long fd;
    do {
        fd = ::syscall(SYS_openat2, root_.get(), path.c_str(), &how, sizeof how);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        error = errno;
        return FileDescriptor();
    }
    return FileDescriptor(static_cast<int>(fd));
}

PathStatus RootFolder::status(const std::string& relative, bool follow) const {
    PathStatus result;
    // With O_PATH and O_NOFOLLOW a final link is opened itself, so fstat describes the link. After
    // a failed open the status stays zeroed; error must be looked at first.
    const FileDescriptor fd = open(relative, O_PATH | (follow ? 0 : O_NOFOLLOW), result.error);
    if (fd && ::fstat(fd.get(), &result.status) != 0) result.error = errno;
    return result;
}

std::optional<std::string> RootFolder::readLink(const std::string& relative, int& error) const {
    const FileDescriptor fd = open(relative, O_PATH | O_NOFOLLOW, error);
    if (!fd) return std::nullopt;
    char buffer[4096];
    const ssize_t length = ::readlinkat(fd.get(), "", buffer, sizeof buffer);
    if (length < 0) {
        error = errno;  // EINVAL: not a symbolic link
        return std::nullopt;
    }
    // readlinkat cuts a long text silently, so a full buffer may be incomplete; 4095 bytes is the
    // longest text accepted.
    if (static_cast<std::size_t>(length) == sizeof buffer) {
        error = ENAMETOOLONG;
        return std::nullopt;
    }
    return std::string(buffer, static_cast<std::size_t>(length));
}

std::optional<std::string> RootFolder::readText(const std::string& relative, std::size_t limit,
                                                int& error) const {
    // O_NONBLOCK keeps the open from waiting on a fifo without a writer, before its type can be
    // checked.
    const FileDescriptor fd = open(relative, O_RDONLY | O_NOCTTY | O_NONBLOCK, error);
    if (!fd) return std::nullopt;
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) {
        error = errno;
        return std::nullopt;
    }
    // Only plain files and the kernel's own (/proc shows them as empty plain files) are read:
    // a fifo or a device under the root could block or answer without end.
    if (!S_ISREG(status.st_mode)) {
        error = S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
        return std::nullopt;
    }
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            error = errno;
            return std::nullopt;
        }
        if (got == 0) break;
        // Counts the bytes read, since /proc files report size 0. With a limit of 100000, reads of
        // 65536 and 40000 bytes make 105536 and end in EFBIG.
        if (text.size() + static_cast<std::size_t>(got) > limit) {
            error = EFBIG;
            return std::nullopt;
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
}

std::vector<std::string> RootFolder::list(const std::string& relative) const {
    std::vector<std::string> names;
    int error = 0;
    FileDescriptor fd = open(relative, O_RDONLY | O_DIRECTORY, error);
    if (!fd) return names;
    DIR* folder = ::fdopendir(fd.get());
    // On this failure fd still owns the descriptor and closes it.
    if (folder == nullptr) return names;
    fd.release();  // the folder stream owns the descriptor now
    while (const dirent* entry = ::readdir(folder)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(folder);
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace nimbora::ostrel
