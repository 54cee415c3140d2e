// The mount folder of a drive: the folder at which the drive is mounted. Preparing it chooses the
// path (the requested one, or one inside the product folder), moves a folder the user had there
// aside under "<name>.backup" and creates the empty folder; restoring it removes the empty folder
// and puts the moved-aside folder back. Nothing the user had at the path is ever deleted.
//
// A moved-aside folder carries the attribute kMovedAsideAttribute holding the mount path it was
// moved away from. Only a "<name>.backup" with the mark of this very path goes back, so a run that
// was killed while mounted is undone at the next clean unmount at that path, and a "<name>.backup"
// the user made is never touched. A folder that cannot carry the mark (a link, or a file system
// without user attributes) is never moved aside: the drive goes to the product folder instead.
#pragma once

#include <filesystem>
#include <mutex>
#include <set>

namespace nimbora {

// The mark of a moved-aside folder; its value is the mount path the folder was moved from.
inline constexpr char kMovedAsideAttribute[] = "user.nimbora.moved_aside";

class MountFolder {
  public:
    // Prepares the folder for the requested mount point. Throws std::filesystem::filesystem_error
    // when the path cannot be examined; nothing is then created or moved.
    explicit MountFolder(const std::filesystem::path& requested);
    // Restores the folder; never throws.
    ~MountFolder();

    MountFolder(const MountFolder&) = delete;
    MountFolder& operator=(const MountFolder&) = delete;

    // The prepared folder, which may differ from the one requested.
    std::filesystem::path path() const { return mountPath_; }

  private:
    void prepare(const std::filesystem::path& requested);
    // Moves the folder at mountPath_ aside to backupPath_; false when it stays where it is.
    bool moveAside();
    void restore();

    std::filesystem::path mountPath_;
    std::filesystem::path backupPath_;  // mountPath_'s sibling "<name>.backup"
};

// Held by every preparation and restore from start to end.
std::recursive_mutex& mountFolderLock();

// The mount folders prepared and not yet restored in this process.
std::set<std::filesystem::path> mountFoldersInUse();

// The folder to mount at for the requested path: the path itself when a folder on its volume can
// be mounted over, else the product folder joined with its last element; made unique among the
// folders in use (uniqueMountPath).
std::filesystem::path chooseMountFolderPath(const std::filesystem::path& requested);

// `path`, or the first of "<name> (1)", "<name> (2)" ... beside it that no mount folder of this
// process uses. A stale mount point (its file system's process is gone) met on the way is
// unmounted and its empty folder removed.
std::filesystem::path uniqueMountPath(const std::filesystem::path& path);

}  // namespace nimbora
