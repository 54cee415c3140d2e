// Mounting FUSE at a folder and unmounting it again: directly with mount(2)
// and umount2(2) when running as root, otherwise through the setuid helper
// fusermount3, as a desktop user does.
#pragma once

#include <filesystem>
#include <string>

namespace nimbora::fskit {

struct FuseMountOptions {
    std::string fileSystemName;  // shown as the mount's source ("fsname")
    bool readOnly = false;
    unsigned maxRead = 0;
};

// A /dev/fuse descriptor connected to a new mount at a folder, or why there is none.
struct FuseMountResult {
    int fd = -1;
    int error = 0;  // errno
    std::string message;
};

FuseMountResult mountFuse(const std::filesystem::path& folder, const FuseMountOptions& options);

// Unmounts the FUSE mount at `folder`; `lazy` detaches it even while files are
// open. Returns 0 (also when nothing is mounted there any more) or an errno
// (EBUSY: files are open), with a message for the log in `message`.
int unmountFuse(const std::filesystem::path& folder, bool lazy, std::string& message);

// True when `folder` is a FUSE mount made for this user whose file system is
// gone (its process was killed): every access to it fails with ENOTCONN. A dead
// mount of another user, or one the system does not list, is not taken for one.
bool isStaleMount(const std::filesystem::path& folder);

}  // namespace nimbora::fskit
