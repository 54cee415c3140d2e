#include "core/vfs/VirtualFilesystem.h"

namespace nimbora {

// Not opened here yet: no source gives a tree.
std::int32_t VirtualFilesystem::mountCloudifiedFolder(const VirtualFilesystemPtr&, const MountParms&) {
    return -2;
}

std::string VirtualFilesystem::getMountPointName(const std::string& configuredPath) {
    return configuredPath;
}

}  // namespace nimbora
