// Files reached through an open folder's descriptor rather than through a path, so that what is
// checked is what is written, whatever happens to the path meanwhile.
//
// A name given with a folder descriptor is one name or names joined by "/". Where a function says
// "beneath", the name is resolved below the folder and through no symbolic link at all: "..", an
// absolute name or a link on the way fails (EXDEV or ELOOP) instead of leading out of it.
//
// Failures are reported as the system reports them: -1 or false with errno set, so callers can
// branch on the code (ENOENT, EEXIST, EISDIR, ENOTEMPTY, ...). Descriptors returned are opened
// close-on-exec and belong to the caller (wrap them in a FileDescriptor).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace nimbora {

// What an item is opened for.
enum class OpenFor {
    kReachingBelow,  // a folder, as a handle to reach names below it (nothing can be read)
    kListing,        // a folder, to list it
    kReading,        // any item, read-only, never waiting for a pipe's or a device's other end
    kNewEmptyFile,   // a file for writing, created (mode 0666 less the umask) or emptied
};

// Opens `name` beneath `folder` for `purpose`; the item itself is no link either. -1 (errno set)
// on failure; EAGAIN only when a ".." in `name` kept racing with renames elsewhere in the system.
int openBeneath(int folder, const std::string& name, OpenFor purpose);

// Opens `path` for `purpose`, links followed (a relative path taken from the working folder); -1
// (errno set) on failure. A folder opened for listing can also be synced to disk.
int openPath(const std::filesystem::path& path, OpenFor purpose);

// Ends kReading's "never waiting" on `fd`: reads from now on wait for data as usual. False (errno
// set) on failure.
bool makeBlocking(int fd);

// Creates the file `name` in `folder` for writing (mode 0666 less the umask); fails (EEXIST)
// when anything has the name, a link included, so nothing is ever written through a link. -1
// (errno set) on failure.
int createNewFileAt(int folder, const std::string& name);

// A second descriptor of what `fd` stands for; -1 (errno set) on failure.
int duplicateDescriptor(int fd);

// Makes the folder `name` in `folder` (mode 0777 less the umask); false (errno set, EEXIST when
// something has the name) on failure.
bool makeFolderAt(int folder, const std::string& name);

// Renames `fromName` in `fromFolder` to `toName` in `toFolder`, never replacing what has that
// name: false with EEXIST then, or with errno set on another failure.
bool renameWithoutReplacing(int fromFolder, const std::string& fromName, int toFolder,
                            const std::string& toName);
// The same for two paths (relative ones taken from the working folder).
bool renameWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to);
// Renames `fromName` in `fromFolder` to `toName` in `toFolder`, replacing a file of that name;
// false (errno set) on failure.
bool renameReplacing(int fromFolder, const std::string& fromName, int toFolder, const std::string& toName);

// Flushes what was written to `fd` (a file's data or a folder's entries) to the disk; false (errno
// set) on failure.
bool syncToDisk(int fd);
// Flushes everything written to the file system that holds `fd` to the disk (syncfs); false (errno
// set) on failure.
bool syncWholeFileSystem(int fd);
// Starts writing back `length` bytes of `fd` from `offset` without waiting for them, so that a
// later syncToDisk has little left to do.
void startWriteBack(int fd, std::uint64_t offset, std::uint64_t length);

// What a removal may take away.
enum class RemoveKind {
    kNonFolder,    // a file, a link (not what it points to) or another item that is no folder
    kEmptyFolder,  // a folder, only when it is empty
};

// Removes `name` in `folder` when it is of `kind`; false (errno set: EISDIR or ENOTDIR for the
// other kind, ENOTEMPTY for a folder with content) on failure.
bool removeAt(int folder, const std::string& name, RemoveKind kind);
// The same for a path (a relative one taken from the working folder).
bool removeAt(const std::filesystem::path& path, RemoveKind kind);

// The names in the open folder `folder` (any descriptor of a folder opened for listing), without
// "." and "..", in the order the system gives them. False (errno set) when the folder cannot be
// listed; `names` then holds what was read before the failure. `folder` stays open and unmoved.
bool listFolder(int folder, std::vector<std::string>& names);

// What an item is.
enum class ItemKind { kOther, kFile, kFolder, kLink };

// The status fields the file code reads.
struct ItemStatus {
    ItemKind kind = ItemKind::kOther;
    std::uint64_t size = 0;
    std::int64_t modifiedSeconds = 0;      // since 1970-01-01 UTC; negative before
    std::int64_t modifiedNanoseconds = 0;  // within the second, 0 to 999999999
    std::int64_t changedSeconds = 0;       // the status's last change, as modifiedSeconds
    std::int64_t changedNanoseconds = 0;
};

// Whether a link is taken as itself or as what it points to.
enum class Links { kTakenAsThemselves, kFollowed };

// The status of `name` in `folder`; false (errno set) when it cannot be read.
bool statusAt(int folder, const std::string& name, ItemStatus& status, Links links);
// The status of `path` (a relative one taken from the working folder).
bool statusOf(const std::filesystem::path& path, ItemStatus& status, Links links);
// The status of what the open descriptor `fd` stands for.
bool statusOfDescriptor(int fd, ItemStatus& status);

// A point in time for setTimesOfDescriptor.
struct ItemTime {
    std::int64_t seconds = 0;
    std::int64_t nanoseconds = 0;
};

// Sets the access and modification times of what `fd` stands for; false (errno set) on failure.
bool setTimesOfDescriptor(int fd, ItemTime accessed, ItemTime modified);

// The item `name` of the open folder `folder` as a path the kernel resolves through the
// descriptor ("/proc/self/fd/<folder>/<name>"), for calls that take paths; valid while `folder`
// stays open.
std::filesystem::path descriptorPath(int folder, const std::string& name);

}  // namespace nimbora
