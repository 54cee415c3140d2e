// The media of a kit storage: what delivers requests to the handlers while
// the storage is mounted. Two implementations: FuseMedia (the kernel, through
// FUSE) and DirectMedia (calls of the program itself, without the kernel).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace nimbora::fskit {

enum class MediaKind { Fuse, Direct };

// The most the kernel hands FUSE per read or write request (its max_read and max_write).
inline constexpr std::size_t kMaxTransfer = 1024 * 1024;

// Everything a media needs to know of its storage, fixed at mount.
struct MediaSettings {
    std::filesystem::path mountPoint;
    std::string fileSystemName;  // UTF-8
    std::uint32_t workerThreads = 1;
    bool readOnly = false;
    std::chrono::milliseconds requestTimeout{0};
};

class KitMedia {
  public:
    virtual ~KitMedia() = default;

    // Mounts and returns once "OnMount" has been raised. Throws ECBFSError.
    virtual void mount() = 0;
    // Unmounts. Plain: refused with ECBFSError 32 while files are open. Forced:
    // detaches at once and ends the session. Returns once "OnUnmount" has been
    // raised (unless called from a request's own thread). A media that is not
    // mounted is left as it is.
    virtual void unmount(bool force) = 0;
    virtual bool mounted() const = 0;
    // A directory-change notice for the path made of `names` (UTF-8, from the root).
    virtual void notifyChange(std::vector<std::string> names, std::uint32_t action, bool wait) = 0;
    // Requests that ran longer than the request time-out.
    virtual std::uint64_t slowRequests() const = 0;
};

}  // namespace nimbora::fskit
