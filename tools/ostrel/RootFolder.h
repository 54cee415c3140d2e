// A folder that the driver tool treats as the root of a system: "/" for the real one, or a
// fixture folder in tests. Every path is relative to it and resolved as if it were "/", so an
// absolute symbolic link inside a fixture stays inside the fixture.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nimbora::ostrel {

// An open descriptor, closed when the object goes.
class FileDescriptor {
  public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor();
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return fd_; }
    // Gives the descriptor up to the caller.
    int release() { return std::exchange(fd_, -1); }
    explicit operator bool() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

// What a look at one path saw; `error` is 0 or the errno of the look.
struct PathStatus {
    int error = 0;
    struct stat status {};
};

class RootFolder {
  public:
    // Opens `root`; valid() tells whether that worked, openError() why not.
    explicit RootFolder(const std::filesystem::path& root);

    bool valid() const { return static_cast<bool>(root_); }
    int openError() const { return openError_; }

    // openat2 of `relative` under the root with `flags` (O_CLOEXEC added); an empty descriptor
    // with `error` set on failure. O_NOFOLLOW applies to the last component only, as with open(2).
    FileDescriptor open(const std::string& relative, int flags, int& error) const;

    // lstat (`follow` false) or stat of `relative`.
    PathStatus status(const std::string& relative, bool follow) const;

    // The text of the symbolic link `relative`; nullopt with `error` set when it is none.
    std::optional<std::string> readLink(const std::string& relative, int& error) const;

    // The file's content when it holds at most `limit` bytes; nullopt with `error` set (EFBIG
    // when it is larger) otherwise.
    std::optional<std::string> readText(const std::string& relative, std::size_t limit, int& error) const;

    // The names in folder `relative` (without "." and ".."), sorted; empty when it cannot be read.
    std::vector<std::string> list(const std::string& relative) const;

  private:
    FileDescriptor root_;
    int openError_ = 0;
};

}  // namespace nimbora::ostrel
