// Choosing where a folder is presented when it is mounted at start.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

namespace nimbora {

// Held by every mount from the choice of its mount point until its folder record is marked
// mounted, so that two folders starting at once never choose the same one. One for the process,
// made on first use and kept until exit. Taken with no tree lock and no store lock held; the
// store's locks are taken under it, and `CoreMessage::FilesystemListChanged` is posted under it.
std::recursive_mutex& mountPointLock();

enum class MountPointTest {
    kTaken,        // an existing folder, or one just created with its missing parents
    kFailed,       // an open folder has it, or it cannot be made a folder
    kUnusable,     // not an absolute path (":..." included): nothing is created relative to anything
    kMissingRoot,  // missing, and `mayCreate` was false: nothing was created
};

struct MountPointCheck {
    MountPointTest test = MountPointTest::kFailed;
    std::string reason;  // why the candidate cannot be used; empty when it is taken
};

// Tests one candidate mount point (UTF-8). A dead mount of this user's drive left at the path by
// a process that was killed is taken down first (clearDeadMount), and the path used again. Call
// under mountPointLock().
MountPointCheck testMountPoint(const std::string& candidate, bool mayCreate);

// A name for a local folder made from a folder's description (UTF-8), with " (`number`)"
// appended when `number` is above 0. Characters no local name can hold ("/", "\", NUL, bytes that
// are no UTF-8) become "_", as do the dots of "." and ".."; an empty description gives "_". The
// description is cut on a character boundary so that the whole name fits in NAME_MAX bytes.
std::string localFolderName(std::string_view description, int number);

}  // namespace nimbora
