/*
 * Turns the purposes and kinds of the header into Linux system calls, one call for most functions,
 * and hands the system's answer back with errno as that call left it. The two open functions share
 * one table from purpose to flags, and the three status functions share one conversion from the
 * system's stat record. Nothing is kept between calls, so the descriptors passed in carry all the
 * state. Where cleaning up could overwrite errno, it is saved first and put back.
 */
#include "platform/files/DescriptorFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace nimbora {
namespace {

// Bounds the retries, so that constant renaming elsewhere ends in EAGAIN for the caller instead of
// a loop without end.
constexpr int kBeneathAttempts = 16;

// The fields are as wide as those of open_how. The mode stays 0 unless the flags hold O_CREAT,
// because openat2 refuses any other mode with EINVAL.
struct OpenRequest {
    std::uint64_t flags;
    std::uint64_t mode;
};

OpenRequest openRequestFor(OpenFor purpose) {
    switch (purpose) {
        case OpenFor::kReachingBelow:
            return {O_PATH | O_DIRECTORY, 0};
        case OpenFor::kListing:
            return {O_RDONLY | O_DIRECTORY, 0};
        case OpenFor::kReading:
            // Without O_NONBLOCK, opening a pipe would wait until somebody opens it for writing.
            // The flag stays on the descriptor until makeBlocking takes it off.
            return {O_RDONLY | O_NONBLOCK, 0};
        case OpenFor::kNewEmptyFile:
            return {O_WRONLY | O_CREAT | O_TRUNC, 0666};
    }
    // Reached only by a value that is none of the enumerators; it gets the request that can
    // neither read nor write.
    return {O_PATH | O_DIRECTORY, 0};
}

ItemKind kindOf(mode_t mode) {
    if (S_ISREG(mode)) return ItemKind::kFile;
    if (S_ISDIR(mode)) return ItemKind::kFolder;
    if (S_ISLNK(mode)) return ItemKind::kLink;
    return ItemKind::kOther;
}

ItemStatus itemStatusOf(const struct stat& record) {
    ItemStatus status;
    status.kind = kindOf(record.st_mode);
    status.size = static_cast<std::uint64_t>(record.st_size);
    status.modifiedSeconds = record.st_mtim.tv_sec;
    status.modifiedNanoseconds = record.st_mtim.tv_nsec;
    status.changedSeconds = record.st_ctim.tv_sec;
    status.changedNanoseconds = record.st_ctim.tv_nsec;
    return status;
}

int removeFlags(RemoveKind kind) {
    return kind == RemoveKind::kEmptyFolder ? AT_REMOVEDIR : 0;
}

}  // namespace

int openBeneath(int folder, const std::string& name, OpenFor purpose) {
    const OpenRequest request = openRequestFor(purpose);
    open_how how{};
    // O_PATH with O_NOFOLLOW would open a final link itself, even under RESOLVE_NO_SYMLINKS. The
    // O_DIRECTORY in kReachingBelow's request makes that open fail instead.
    how.flags = request.flags | O_CLOEXEC | O_NOFOLLOW;
    how.mode = request.mode;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    // A ".." in the name fails with EAGAIN when a rename or mount anywhere in the system raced
    // with the lookup, as the kernel cannot then vouch that it stayed beneath: tried again.
    int fd = -1;
    for (int attempt = 0; attempt < kBeneathAttempts; ++attempt) {
        fd = static_cast<int>(::syscall(SYS_openat2, folder, name.c_str(), &how, sizeof how));
        if (fd >= 0 || errno != EAGAIN) break;
    }
    return fd;
}

int openPath(const std::filesystem::path& path, OpenFor purpose) {
    const OpenRequest request = openRequestFor(purpose);
    // No O_NOFOLLOW and no resolve limits here, unlike openBeneath: the caller's path is taken as
    // the system resolves it.
    return ::open(path.c_str(), static_cast<int>(request.flags) | O_CLOEXEC,
                  static_cast<mode_t>(request.mode));
}

bool makeBlocking(int fd) {
    // F_SETFL replaces the whole set of status flags, so the present ones are read first and only
    // O_NONBLOCK is taken out.
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

int createNewFileAt(int folder, const std::string& name) {
    return ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
}

int duplicateDescriptor(int fd) {
    // The 0 is the lowest number the new descriptor may get. Both descriptors share one file
    // position and one set of status flags.
    return ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

bool makeFolderAt(int folder, const std::string& name) {
    return ::mkdirat(folder, name.c_str(), 0777) == 0;
}

bool renameWithoutReplacing(int fromFolder, const std::string& fromName, int toFolder,
                            const std::string& toName) {
    // The kernel tests for the name and renames in one step; a separate test beforehand would
    // leave a gap in which the name could appear.
    return ::renameat2(fromFolder, fromName.c_str(), toFolder, toName.c_str(), RENAME_NOREPLACE) == 0;
}

bool renameWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
    return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
}

bool renameReplacing(int fromFolder, const std::string& fromName, int toFolder, const std::string& toName) {
    return ::renameat(fromFolder, fromName.c_str(), toFolder, toName.c_str()) == 0;
}

bool syncToDisk(int fd) {
    return ::fsync(fd) == 0;
}

bool syncWholeFileSystem(int fd) {
    return ::syncfs(fd) == 0;
}

// Only a head start: the result is dropped, and neither the file's metadata nor the disk's own
// cache is flushed, so it cannot stand in for syncToDisk. A length of 0 means up to the end of the
// file.
void startWriteBack(int fd, std::uint64_t offset, std::uint64_t length) {
    ::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
}

bool removeAt(int folder, const std::string& name, RemoveKind kind) {
    return ::unlinkat(folder, name.c_str(), removeFlags(kind)) == 0;
}

bool removeAt(const std::filesystem::path& path, RemoveKind kind) {
    return ::unlinkat(AT_FDCWD, path.c_str(), removeFlags(kind)) == 0;
}

bool listFolder(int folder, std::vector<std::string>& names) {
    // The listing reads through a descriptor of its own: closing it leaves `folder` open, and
    // `folder`'s position is shared only with this listing, which ends here.
    const int listed = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listed < 0) return false;
    DIR* listing = ::fdopendir(listed);
    if (listing == nullptr) {
        // close may set errno itself, and the caller is to see why fdopendir failed. Once
        // fdopendir succeeds, the listing owns the descriptor and closedir closes it.
        const int error = errno;
        ::close(listed);
        errno = error;
        return false;
    }
    int error = 0;
    for (;;) {
        // readdir returns null both at the end and on failure, and only errno tells them apart. It
        // is cleared on each turn because adding a name may have changed it.
        errno = 0;
        const dirent* item = ::readdir(listing);
        if (item == nullptr) {
            error = errno;
            break;
        }
        const std::string name = item->d_name;
        // Names are appended; what the caller's vector held before stays.
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(listing);
    errno = error;
    return error == 0;
}

bool statusAt(int folder, const std::string& name, ItemStatus& status, Links links) {
    struct stat record {};
    const int flags = links == Links::kFollowed ? 0 : AT_SYMLINK_NOFOLLOW;
    if (::fstatat(folder, name.c_str(), &record, flags) != 0) return false;
    // Reached only on success, so a failed call leaves the caller's status as it was.
    status = itemStatusOf(record);
    return true;
}

bool statusOf(const std::filesystem::path& path, ItemStatus& status, Links links) {
    return statusAt(AT_FDCWD, path.native(), status, links);
}

bool statusOfDescriptor(int fd, ItemStatus& status) {
    struct stat record {};
    if (::fstat(fd, &record) != 0) return false;
    status = itemStatusOf(record);
    return true;
}

bool setTimesOfDescriptor(int fd, ItemTime accessed, ItemTime modified) {
    // The order is fixed by futimens: access time first, then modification time.
    const timespec times[2] = {
        {static_cast<time_t>(accessed.seconds), static_cast<long>(accessed.nanoseconds)},
        {static_cast<time_t>(modified.seconds), static_cast<long>(modified.nanoseconds)}};
    return ::futimens(fd, times) == 0;
}

std::filesystem::path descriptorPath(int folder, const std::string& name) {
    // For folder 7 and the name "a/b" this gives "/proc/self/fd/7/a/b". The name is joined on
    // unchecked.
    return "/proc/self/fd/" + std::to_string(folder) + "/" + name;
}

}  // namespace nimbora
