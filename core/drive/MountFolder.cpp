#include "core/drive/MountFolder.h"

#include <system_error>

namespace nimbora {

// The plain form: the requested folder is created where it is missing and removed when empty.
MountFolder::MountFolder(const std::filesystem::path& requested) : mountPath_(requested) {
    backupPath_ = mountPath_.parent_path() / (mountPath_.filename().string() + ".backup");
    std::filesystem::create_directories(mountPath_);
}

MountFolder::~MountFolder() {
    std::error_code ignored;
    std::filesystem::remove(mountPath_, ignored);
}

}  // namespace nimbora
