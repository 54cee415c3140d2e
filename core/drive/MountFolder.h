// The mount folder of a drive: the folder at which the drive is mounted. Preparing it chooses the
// path (the requested one, or one inside the product folder), moves a folder the user had there
// aside under "<name>.backup" and creates the empty folder; restoring it removes the empty folder
// and puts the moved-aside folder back. Nothing the user had at the path is ever deleted.
#pragma once

#include <filesystem>

namespace nimbora {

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
    std::filesystem::path mountPath_;
    std::filesystem::path backupPath_;
};

}  // namespace nimbora
