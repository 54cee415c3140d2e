#include "core/drive/MountFolder.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <system_error>

#include "core/runtime/CoreFolders.h"
#include "core/runtime/Log.h"
#include "core/runtime/TimeUtils.h"
#include "core/runtime/WinLibrary.h"
#include "core/vfs/PathParts.h"
#include "platform/files/DescriptorFiles.h"
#include "platform/files/ItemAttributes.h"
#include "platform/files/SystemError.h"
#include "platform/fskit/MountCommands.h"
#include "platform/volume/VolumeQueries.h"

namespace nimbora {

using std::filesystem::path;

namespace {

using namespace std::chrono_literals;

constexpr int kMoveAttempts = 10;
constexpr auto kMoveRetryWait = 100ms;
constexpr int kRemoveAttempts = 11;
constexpr auto kRemoveRetryWait = 50ms;

std::set<path>& foldersInUse() {
    static std::set<path> folders;  // guarded by mountFolderLock()
    return folders;
}

// `p` without a trailing separator and without "." and ".." elements.
path normalForm(const path& p) {
    path normal = p.lexically_normal();
    if (normal.has_relative_path() && normal.filename().empty()) normal = normal.parent_path();
    return normal;
}

// The form mount folders are compared in: normal, with the links of the parent folders resolved,
// so that two spellings of one folder give one path. The last element is kept as it is: a link
// there is the user's entry, never followed.
path mountForm(const path& p) {
    const path normal = normalForm(p);
    if (!normal.has_relative_path()) return normal;
    std::error_code error;
    const path parent = std::filesystem::weakly_canonical(normal.parent_path(), error);
    return error ? normal : parent / normal.filename();
}

path productFolder() {
    std::error_code error;
    const path folder = normalForm(productFolderPath(""));
    const path resolved = std::filesystem::weakly_canonical(folder, error);
    return error ? folder : normalForm(resolved);
}

path backupFor(const path& mountPath) {
    return mountPath.parent_path() / (mountPath.filename().string() + ".backup");
}

path numbered(const path& p, int n) {
    if (n == 0) return p;
    return p.parent_path() / (p.filename().string() + " (" + std::to_string(n) + ")");
}

// Unmounts a stale mount point at `p` (its file system's process is gone) and removes its folder.
void removeStaleMountPoint(const path& p) {
    if (!fskit::isStaleMount(p)) return;
    std::string message;
    if (const int error = fskit::unmountFuse(p, true, message); error != 0) {
        logWarning(LogCategory::Drive) << "Cannot unmount the stale mount point " << p << ": " << message;
        return;
    }
    if (!removeAt(p, RemoveKind::kEmptyFolder))
        logWarning(LogCategory::Drive)
            << "Cannot remove the stale mount point " << p << ": " << systemErrorText(errno);
    else
        logInfo(LogCategory::Drive) << "Removed the stale mount point " << p;
}

// Whether something other than a folder (a link, a file) is at `p`: nothing can be mounted there.
bool holdsNonFolder(const path& p) {
    std::error_code error;
    const auto status = std::filesystem::symlink_status(p, error);
    return !error && std::filesystem::exists(status) && !std::filesystem::is_directory(status);
}

// The first of `p`, "<p> (1)", "<p> (2)" ... that no mount folder uses and, with `skipNonFolders`,
// that holds no link or file.
path firstFreePath(const path& p, bool skipNonFolders) {
    std::lock_guard lock(mountFolderLock());
    for (int n = 0;; ++n) {
        const path candidate = numbered(p, n);
        removeStaleMountPoint(candidate);
        if (foldersInUse().contains(candidate)) continue;
        if (skipNonFolders && holdsNonFolder(candidate)) continue;
        return candidate;
    }
}

// The mark of the moved-aside folder at `p`, or nothing when it carries none.
std::optional<std::string> readMark(const path& p) {
    return readItemAttribute(p, kMovedAsideAttribute);
}

// Removes `folder`'s "desktop.ini", the icon file the drive writes at its mount, when it is the
// folder's only entry.
void removeLoneFolderIcon(const path& folder) {
    std::error_code error;
    std::filesystem::directory_iterator entries(folder, error);
    if (error || entries == std::filesystem::directory_iterator()) return;
    const path only = entries->path();
    if (only.filename() != "desktop.ini" || !entries->is_regular_file(error)) return;
    if (entries.increment(error) != std::filesystem::directory_iterator() || error) return;
    std::filesystem::remove(only, error);
}

}  // namespace

std::recursive_mutex& mountFolderLock() {
    static std::recursive_mutex lock;
    return lock;
}

std::set<path> mountFoldersInUse() {
    std::lock_guard lock(mountFolderLock());
    return foldersInUse();
}

path uniqueMountPath(const path& p) {
    return firstFreePath(p, false);
}

path chooseMountFolderPath(const path& requested) {
    const path normal = normalForm(requested);
    const path name = normal.filename();
    if (name.empty() || name == "." || name == "..") {
        // A root, or nothing at all: the product folder itself would hide every other drive.
        throw std::filesystem::filesystem_error("The mount point names no folder", requested,
                                                std::make_error_code(std::errc::invalid_argument));
    }
    if (normal.is_absolute()) {
        // The volume that would hold the folder: the nearest existing folder above it.
        const path wanted = mountForm(normal);
        path holder = wanted.parent_path();
        std::error_code error;
        while (!std::filesystem::is_directory(holder, error) && holder.has_relative_path())
            holder = holder.parent_path();
        if (std::filesystem::is_directory(holder, error) && volume::volumeQueries().canHoldMount(holder))
            return uniqueMountPath(wanted);
    }
    // A relative path would depend on the working folder: never used.
    return uniqueMountPath(productFolder() / name);
}

MountFolder::MountFolder(const std::filesystem::path& requested) {
    prepare(requested);
}

MountFolder::~MountFolder() {
    try {
        restore();
    } catch (...) {
        // Restoring never fails the caller; what could not be done stays as it is.
    }
}

void MountFolder::prepare(const std::filesystem::path& requested) {
    std::lock_guard lock(mountFolderLock());
    const std::filesystem::path product = productFolder();
    mountPath_ = chooseMountFolderPath(requested);
    backupPath_ = backupFor(mountPath_);
    for (;;) {
        const bool inside = isAtOrBelow(mountPath_, product);
        const auto status = std::filesystem::symlink_status(mountPath_);
        if (!std::filesystem::exists(status)) break;
        if (std::filesystem::is_directory(status) && (inside || moveAside())) break;
        if (inside) {
            // Relocated into the product folder, where a link or file holds the name.
            mountPath_ = firstFreePath(mountPath_, true);
            backupPath_ = backupFor(mountPath_);
            continue;
        }
        if (!std::filesystem::is_directory(status))
            logWarning(LogCategory::Drive)
                << "Not mounting over " << mountPath_ << ": it is not a folder and stays as it is";
        mountPath_ = firstFreePath(product / mountPath_.filename(), true);
        backupPath_ = backupFor(mountPath_);
    }

    std::error_code ignored;
    std::filesystem::create_directories(mountPath_, ignored);
    otherLibraries().addToOwnLibrary(mountPath_);
    foldersInUse().insert(mountPath_);
    refreshExplorerWindows(mountPath_);
    refreshExplorerWindows(mountPath_.parent_path());
}

bool MountFolder::moveAside() {
    backupPath_ = backupFor(mountPath_);
    const std::string mark = mountPath_.string();
    int error = 0;
    for (int attempt = 0; attempt < kMoveAttempts; ++attempt) {
        if (attempt > 0) sleepFor(kMoveRetryWait);
        // Marked before the move, so that no unmarked folder of ours is ever at backupPath_.
        if (!setItemAttribute(mountPath_, kMovedAsideAttribute, mark)) {
            logWarning(LogCategory::Drive)
                << "Not moving " << mountPath_ << " aside: it cannot carry the mark " << kMovedAsideAttribute
                << " (" << systemErrorText(errno) << ")";
            return false;
        }
        if (renameWithoutReplacing(mountPath_, backupPath_)) return true;
        error = errno;
        removeItemAttribute(mountPath_, kMovedAsideAttribute);
    }
    if (error == EEXIST || error == ENOTEMPTY)
        logWarning(LogCategory::Drive) << "Cannot move " << mountPath_ << " aside: " << backupPath_
                                       << " already exists and is left alone";
    else
        logWarning(LogCategory::Drive)
            << "Cannot move " << mountPath_ << " aside to " << backupPath_ << ": " << systemErrorText(error);
    return false;
}

void MountFolder::restore() {
    std::lock_guard lock(mountFolderLock());
    otherLibraries().removeFromOwnLibrary(mountPath_);
    foldersInUse().erase(mountPath_);

    // The drive's folder icon sometimes lands in the mount folder itself instead of the drive; as
    // the only entry left it is ours and goes, so that the folder moved aside can come back.
    removeLoneFolderIcon(mountPath_);
    // Only an empty folder is removed; a busy one (the drive still detaching) is tried again.
    for (int attempt = 0; attempt < kRemoveAttempts; ++attempt) {
        if (!std::filesystem::is_directory(std::filesystem::symlink_status(mountPath_))) break;
        if (removeAt(mountPath_, RemoveKind::kEmptyFolder)) break;
        if (errno == ENOTEMPTY || errno == EEXIST || errno == ENOTDIR) break;
        sleepFor(kRemoveRetryWait);
    }
    std::error_code error;
    if (!std::filesystem::exists(std::filesystem::symlink_status(backupPath_, error))) return;
    if (readMark(backupPath_) != mountPath_.string()) {
        logWarning(LogCategory::Drive)
            << "Leaving " << backupPath_ << " alone: it was not moved aside from " << mountPath_;
        return;
    }
    if (std::filesystem::exists(std::filesystem::symlink_status(mountPath_))) {
        logWarning(LogCategory::Drive)
            << "The folder moved aside stays at " << backupPath_ << ": " << mountPath_ << " is not empty";
        return;
    }
    if (!renameWithoutReplacing(backupPath_, mountPath_)) {
        logWarning(LogCategory::Drive)
            << "Cannot move " << backupPath_ << " back to " << mountPath_ << ": " << systemErrorText(errno);
        return;
    }
    removeItemAttribute(mountPath_, kMovedAsideAttribute);
}

}  // namespace nimbora
