/*
 * Tells tests whether FUSE can be used, watches over a mount so that a hang or a leftover is
 * cleared, and offers the same file operations over two backends. MountFiles maps paths below its
 * root and makes system calls, so its requests travel through the kernel, while DirectFiles passes
 * paths unchanged to a media object in this process. Handles from open belong to the object that
 * gave them and must go back to it for reading, writing and closing.
 */
#include "tests/support/fuse/FuseTestSupport.h"

#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "platform/fskit/DirectMedia.h"
#include "platform/fskit/MountCommands.h"

namespace nimbora::test {

namespace {

// Undoes the octal escapes of /proc/self/mountinfo (" " is "\040").
std::string unescapeMountPath(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // An escape is a backslash and three octal digits, so "a\040b" becomes "a b". A backslash
        // with fewer than three characters after it is copied as it stands.
        if (text[i] == '\\' && i + 3 < text.size()) {
            out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 3), nullptr, 8)));
            i += 3;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// The result of close counts as part of the operation, since a FUSE file system can report a
// failed flush there.
int closeChecked(int fd) {
    return ::close(fd) == 0 ? 0 : errno;
}

}  // namespace

std::optional<std::string> fuseUnavailableReason() {
    const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) return std::string("FUSE cannot be used here: /dev/fuse: ") + std::strerror(errno);
    ::close(fd);
    // Root can mount directly; other users need the helper program in one of these two places.
    if (geteuid() != 0 && ::access("/usr/bin/fusermount3", X_OK) != 0 &&
        ::access("/bin/fusermount3", X_OK) != 0) {
        return std::string("FUSE cannot be used here: no fusermount3 for an unprivileged mount");
    }
    return std::nullopt;
}

// The fifth field of each mountinfo line is the mount point. The comparison is on text, so
// `folder` has to be absolute, without symlinks or a trailing slash, to match.
bool isMountPoint(const std::filesystem::path& folder) {
    std::ifstream mounts("/proc/self/mountinfo");
    std::string line;
    while (std::getline(mounts, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        fields >> id >> parent >> device >> root >> point;
        if (unescapeMountPath(point) == folder.string()) return true;
    }
    return false;
}

bool abortFuseConnection(dev_t device) {
    static const std::filesystem::path connections = "/sys/fs/fuse/connections";
    // The kernel names each connection's folder after the device's minor number: a mount with
    // device 0:52 is aborted through "52/abort".
    const std::filesystem::path abort = connections / std::to_string(minor(device)) / "abort";
    const auto write = [&] {
        std::ofstream out(abort);
        // std::endl flushes, so a failed write already shows in the stream's state on the next
        // line.
        out << "1" << std::endl;
        return out.good();
    };
    if (write()) return true;
    // The connections' file system is not mounted here: mount it for the write, then leave.
    if (geteuid() != 0 || ::mount("fusectl", connections.c_str(), "fusectl", 0, nullptr) != 0) return false;
    const bool aborted = write();
    ::umount2(connections.c_str(), 0);
    return aborted;
}

// The timer thread starts in the initializer list and uses the mutex, the condition variable and
// the flags at once, so timer_ must stay the last member declared.
MountGuard::MountGuard(std::filesystem::path folder, std::chrono::seconds deadline)
    : folder_(std::move(folder)), timer_([this, deadline] {
          std::unique_lock lock(mutex_);
          // Returns true when the destructor set stopping_ and false when the deadline passed; the
          // flag in the predicate also covers spurious wake-ups and a stop that came before the
          // wait began.
          if (stop_.wait_for(lock, deadline, [&] { return stopping_; })) return;
          std::cerr << "MountGuard: the test ran past its deadline; aborting the FUSE connection at "
                    << folder_ << std::endl;
          // A forced unmount aborts the connection: requests stuck in the kernel fail. A mount
          // that is gone already may still have requests waiting: its connection is aborted too.
          if (geteuid() == 0) ::umount2(folder_.c_str(), MNT_FORCE);
          if (device_ != 0) abortFuseConnection(device_);
      }) {
    std::lock_guard lock(mutex_);
    struct stat status {};
    // The mount check comes first because stat on an unmounted folder would give the device of the
    // file system around it. Zero means nothing was mounted at construction, and then the timer
    // aborts no connection by number.
    if (isMountPoint(folder_) && ::stat(folder_.c_str(), &status) == 0) device_ = status.st_dev;
}

MountGuard::~MountGuard() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex so the timer cannot miss the notification between testing the flag
        // and going to sleep.
        stopping_ = true;
    }
    stop_.notify_all();
    // Joined before looking at the mount, so the timer's forced unmount and the detaching below
    // never overlap.
    timer_.join();
    if (isMountPoint(folder_)) {
        std::cerr << "MountGuard: " << folder_ << " is still mounted; detaching it" << std::endl;
        std::string message;
        fskit::unmountFuse(folder_, true, message);
    }
}

void ScopedFd::reset() {
    if (fd_ >= 0) ::close(fd_);
    // Marks the descriptor as gone, so a test may reset early and the destructor then does
    // nothing.
    fd_ = -1;
}

// Like the other path calls here, this goes through full(), which strips one leading slash:
// joining an absolute path would replace root_ instead of extending it.
int MountFiles::mkdir(const std::string& path) {
    return ::mkdir(full(path).c_str(), 0755) == 0 ? 0 : errno;
}

int MountFiles::writeFile(const std::string& path, const std::string& data, int flags) {
    const int fd = ::open(full(path).c_str(), flags | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    // write may take less than it was given, so the loop goes on from the bytes already accepted.
    // Empty data skips it, leaving just the open and close.
    for (std::size_t done = 0; done < data.size();) {
        const ssize_t written = ::write(fd, data.data() + done, data.size() - done);
        if (written < 0) {
            // Saved first, because close may overwrite errno.
            const int error = errno;
            ::close(fd);
            return error;
        }
        done += static_cast<std::size_t>(written);
    }
    return closeChecked(fd);
}

int MountFiles::readFile(const std::string& path, std::string& data) {
    data.clear();
    const int fd = ::open(full(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    char buffer[65536];
    // Reads up to 64 KiB at a time until a read returns 0, the end of the file. After an error
    // `data` keeps what was read so far.
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            const int error = errno;
            ::close(fd);
            return error;
        }
        if (got == 0) break;
        data.append(buffer, static_cast<std::size_t>(got));
    }
    return closeChecked(fd);
}

int MountFiles::stat(const std::string& path, struct stat& out) {
    return ::stat(full(path).c_str(), &out) == 0 ? 0 : errno;
}

int MountFiles::rename(const std::string& from, const std::string& to, unsigned flags) {
    // renameat2 is used because plain rename takes no flags, such as RENAME_NOREPLACE; with flags
    // 0 the two behave alike.
    return ::renameat2(AT_FDCWD, full(from).c_str(), AT_FDCWD, full(to).c_str(), flags) == 0 ? 0 : errno;
}

int MountFiles::unlink(const std::string& path) {
    return ::unlink(full(path).c_str()) == 0 ? 0 : errno;
}

int MountFiles::rmdir(const std::string& path) {
    return ::rmdir(full(path).c_str()) == 0 ? 0 : errno;
}

int MountFiles::list(const std::string& path, std::vector<std::string>& names) {
    names.clear();
    DIR* directory = ::opendir(full(path).c_str());
    if (directory == nullptr) return errno;
    // readdir returns null both at the end and on failure, and leaves errno alone at the end, so
    // it is cleared here to tell the two apart.
    errno = 0;
    while (const dirent* entry = ::readdir(directory)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    const int error = errno;
    ::closedir(directory);
    return error;
}

int MountFiles::truncate(const std::string& path, std::uint64_t size) {
    return ::truncate(full(path).c_str(), static_cast<off_t>(size)) == 0 ? 0 : errno;
}

int MountFiles::chmod(const std::string& path, mode_t mode) {
    return ::chmod(full(path).c_str(), mode) == 0 ? 0 : errno;
}

int MountFiles::fallocate(const std::string& path, int mode, std::int64_t offset, std::int64_t length) {
    const int fd = ::open(full(path).c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return errno;
    const int error = ::fallocate(fd, mode, offset, length) == 0 ? 0 : errno;
    const int closed = closeChecked(fd);
    // The descriptor is closed either way, and the error of the operation itself wins over one
    // from close.
    return error != 0 ? error : closed;
}

int MountFiles::open(const std::string& path, int flags, std::uint64_t& handle) {
    const int fd = ::open(full(path).c_str(), flags | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    // The handle is the descriptor itself, widened to fit the shared interface; the calls below
    // cast it back.
    handle = static_cast<std::uint64_t>(fd);
    return 0;
}

int MountFiles::pwrite(std::uint64_t handle, std::int64_t offset, const std::string& data) {
    for (std::size_t done = 0; done < data.size();) {
        // Both the data pointer and the file offset move by the bytes done: after 100 bytes of a
        // write at offset 4096, the next call starts at 4196.
        const ssize_t written = ::pwrite(static_cast<int>(handle), data.data() + done, data.size() - done,
                                         static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
        if (written < 0) return errno;
        done += static_cast<std::size_t>(written);
    }
    return 0;
}

int MountFiles::pread(std::uint64_t handle, std::int64_t offset, std::size_t size, std::string& data) {
    // Sized for the full request and trimmed at the end: asking for 100 bytes at offset 90 of a
    // 95-byte file leaves 5. After an error it is not trimmed, so `data` counts only when 0 is
    // returned.
    data.assign(size, '\0');
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = ::pread(static_cast<int>(handle), data.data() + done, size - done,
                                    static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
        if (got < 0) return errno;
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    data.resize(done);
    return 0;
}

int MountFiles::fstat(std::uint64_t handle, struct stat& out) {
    return ::fstat(static_cast<int>(handle), &out) == 0 ? 0 : errno;
}

int MountFiles::ftruncate(std::uint64_t handle, std::uint64_t size) {
    return ::ftruncate(static_cast<int>(handle), static_cast<off_t>(size)) == 0 ? 0 : errno;
}

int MountFiles::close(std::uint64_t handle) {
    return closeChecked(static_cast<int>(handle));
}

int DirectFiles::mkdir(const std::string& path) {
    return media_.mkdir(path);
}

int DirectFiles::writeFile(const std::string& path, const std::string& data, int flags) {
    std::uint64_t handle = 0;
    // A failed open returns here with no handle to close. Past this point the handle is closed
    // even when the write fails, and the write's error is the one reported.
    if (const int error = media_.open(path, flags, 0644, handle)) return error;
    const int error = media_.write(handle, 0, data);
    const int closed = media_.close(handle);
    return error != 0 ? error : closed;
}

int DirectFiles::readFile(const std::string& path, std::string& data) {
    std::uint64_t handle = 0;
    if (const int error = media_.open(path, O_RDONLY, 0, handle)) return error;
    // Asks for up to 1 GiB in a single read, where MountFiles loops over small chunks.
    const int error = media_.read(handle, 0, std::size_t(1) << 30, data);
    const int closed = media_.close(handle);
    return error != 0 ? error : closed;
}

int DirectFiles::stat(const std::string& path, struct stat& out) {
    return media_.stat(path, out);
}

int DirectFiles::rename(const std::string& from, const std::string& to, unsigned flags) {
    return media_.rename(from, to, flags);
}

int DirectFiles::unlink(const std::string& path) {
    return media_.unlink(path);
}

int DirectFiles::rmdir(const std::string& path) {
    return media_.rmdir(path);
}

int DirectFiles::list(const std::string& path, std::vector<std::string>& names) {
    const int error = media_.list(path, names);
    // Removes the dot entries so that both backends give comparable lists; it runs whether or not
    // the listing succeeded.
    std::erase_if(names, [](const std::string& name) { return name == "." || name == ".."; });
    return error;
}

int DirectFiles::truncate(const std::string& path, std::uint64_t size) {
    return media_.truncate(path, size);
}

int DirectFiles::chmod(const std::string& path, mode_t mode) {
    return media_.chmod(path, mode);
}

int DirectFiles::fallocate(const std::string& path, int mode, std::int64_t offset, std::int64_t length) {
    // The media's fallocate works on a handle, so the file is opened for reading and writing
    // around the call. No creation flag is passed, hence the mode of 0.
    std::uint64_t handle = 0;
    if (const int error = media_.open(path, O_RDWR, 0, handle)) return error;
    const int error = media_.fallocate(handle, mode, offset, length);
    const int closed = media_.close(handle);
    return error != 0 ? error : closed;
}

int DirectFiles::open(const std::string& path, int flags, std::uint64_t& handle) {
    // Uses the same 0644 creation mode as MountFiles, so a file created through either backend is
    // requested with equal permissions.
    return media_.open(path, flags, 0644, handle);
}

int DirectFiles::pwrite(std::uint64_t handle, std::int64_t offset, const std::string& data) {
    return media_.write(handle, offset, data);
}

int DirectFiles::pread(std::uint64_t handle, std::int64_t offset, std::size_t size, std::string& data) {
    return media_.read(handle, offset, size, data);
}

int DirectFiles::fstat(std::uint64_t handle, struct stat& out) {
    return media_.fstat(handle, out);
}

int DirectFiles::ftruncate(std::uint64_t handle, std::uint64_t size) {
    return media_.ftruncate(handle, size);
}

int DirectFiles::close(std::uint64_t handle) {
    return media_.close(handle);
}

}  // namespace nimbora::test
