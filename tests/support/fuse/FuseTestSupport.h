// Helpers shared by the kit's tests: whether FUSE can be used here, a guard
// that never leaves a mount behind, and one file interface over both media.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace nimbora::fskit {
class DirectMedia;
}

namespace nimbora::test {

// Why this process cannot mount FUSE file systems, or nullopt when it can.
std::optional<std::string> fuseUnavailableReason();

// True when `folder` is a mount point of this process's mount namespace.
bool isMountPoint(const std::filesystem::path& folder);

// Aborts the FUSE connection of the mounted file system `device` (its st_dev):
// every request waiting in the kernel fails. False when it cannot be done here.
bool abortFuseConnection(dev_t device);

// Keeps a failing or hanging test from leaving a mount behind: past the
// deadline it aborts the FUSE connection at `folder` (so a request stuck in
// the kernel fails instead of hanging the test), also when the mount went
// already but requests still wait, and when it goes it detaches whatever is
// still mounted there.
class MountGuard {
  public:
    explicit MountGuard(std::filesystem::path folder,
                        std::chrono::seconds deadline = std::chrono::seconds(60));
    ~MountGuard();
    MountGuard(const MountGuard&) = delete;
    MountGuard& operator=(const MountGuard&) = delete;

  private:
    std::filesystem::path folder_;
    std::mutex mutex_;
    std::condition_variable stop_;
    bool stopping_ = false;  // guarded by mutex_
    dev_t device_ = 0;       // guarded by mutex_; the mount's, when `folder` was mounted at the start
    std::thread timer_;
};

// A descriptor closed when the test leaves its scope, even on a failed assertion.
class ScopedFd {
  public:
    explicit ScopedFd(int fd) : fd_(fd) {}
    ~ScopedFd() { reset(); }
    ScopedFd(const ScopedFd&) = delete;
    ScopedFd& operator=(const ScopedFd&) = delete;
    int get() const { return fd_; }
    void reset();

  private:
    int fd_;
};

// File requests the tests make, each returning 0 or an errno value: through
// the system calls on a mounted folder, or through the direct media.
class Files {
  public:
    virtual ~Files() = default;
    virtual int mkdir(const std::string& path) = 0;
    // open with `flags`, write all of `data`, close; the first failure is returned (close's included).
    virtual int writeFile(const std::string& path, const std::string& data,
                          int flags = O_CREAT | O_WRONLY | O_TRUNC) = 0;
    virtual int readFile(const std::string& path, std::string& data) = 0;
    virtual int stat(const std::string& path, struct stat& out) = 0;
    virtual int rename(const std::string& from, const std::string& to, unsigned flags = 0) = 0;
    virtual int unlink(const std::string& path) = 0;
    virtual int rmdir(const std::string& path) = 0;
    // The names of a folder without "." and "..".
    virtual int list(const std::string& path, std::vector<std::string>& names) = 0;
    virtual int truncate(const std::string& path, std::uint64_t size) = 0;
    virtual int chmod(const std::string& path, mode_t mode) = 0;
    // Opens, fallocates with `mode`, closes.
    virtual int fallocate(const std::string& path, int mode, std::int64_t offset, std::int64_t length) = 0;

    // An open file: a descriptor on the mount, a handle of the direct media.
    virtual int open(const std::string& path, int flags, std::uint64_t& handle) = 0;
    virtual int pwrite(std::uint64_t handle, std::int64_t offset, const std::string& data) = 0;
    // At most `size` bytes from `offset`, fewer at the end of the file.
    virtual int pread(std::uint64_t handle, std::int64_t offset, std::size_t size, std::string& data) = 0;
    virtual int fstat(std::uint64_t handle, struct stat& out) = 0;
    virtual int ftruncate(std::uint64_t handle, std::uint64_t size) = 0;
    virtual int close(std::uint64_t handle) = 0;
};

class MountFiles final : public Files {
  public:
    explicit MountFiles(std::filesystem::path root) : root_(std::move(root)) {}
    int mkdir(const std::string& path) override;
    int writeFile(const std::string& path, const std::string& data, int flags) override;
    int readFile(const std::string& path, std::string& data) override;
    int stat(const std::string& path, struct stat& out) override;
    int rename(const std::string& from, const std::string& to, unsigned flags) override;
    int unlink(const std::string& path) override;
    int rmdir(const std::string& path) override;
    int list(const std::string& path, std::vector<std::string>& names) override;
    int truncate(const std::string& path, std::uint64_t size) override;
    int chmod(const std::string& path, mode_t mode) override;
    int fallocate(const std::string& path, int mode, std::int64_t offset, std::int64_t length) override;
    int open(const std::string& path, int flags, std::uint64_t& handle) override;
    int pwrite(std::uint64_t handle, std::int64_t offset, const std::string& data) override;
    int pread(std::uint64_t handle, std::int64_t offset, std::size_t size, std::string& data) override;
    int fstat(std::uint64_t handle, struct stat& out) override;
    int ftruncate(std::uint64_t handle, std::uint64_t size) override;
    int close(std::uint64_t handle) override;

    std::string full(const std::string& path) const { return (root_ / path.substr(path[0] == '/')).string(); }

  private:
    std::filesystem::path root_;
};

class DirectFiles final : public Files {
  public:
    explicit DirectFiles(fskit::DirectMedia& media) : media_(media) {}
    int mkdir(const std::string& path) override;
    int writeFile(const std::string& path, const std::string& data, int flags) override;
    int readFile(const std::string& path, std::string& data) override;
    int stat(const std::string& path, struct stat& out) override;
    int rename(const std::string& from, const std::string& to, unsigned flags) override;
    int unlink(const std::string& path) override;
    int rmdir(const std::string& path) override;
    int list(const std::string& path, std::vector<std::string>& names) override;
    int truncate(const std::string& path, std::uint64_t size) override;
    int chmod(const std::string& path, mode_t mode) override;
    int fallocate(const std::string& path, int mode, std::int64_t offset, std::int64_t length) override;
    int open(const std::string& path, int flags, std::uint64_t& handle) override;
    int pwrite(std::uint64_t handle, std::int64_t offset, const std::string& data) override;
    int pread(std::uint64_t handle, std::int64_t offset, std::size_t size, std::string& data) override;
    int fstat(std::uint64_t handle, struct stat& out) override;
    int ftruncate(std::uint64_t handle, std::uint64_t size) override;
    int close(std::uint64_t handle) override;

  private:
    fskit::DirectMedia& media_;
};

}  // namespace nimbora::test
