#include "platform/volume/SystemVolumeQueries.h"

namespace nimbora::volume {

// Conservative answers until the system is queried: every volume can hold a mount, none has a
// label, and only "/" is a mount root.
bool SystemVolumeQueries::canHoldMount(const std::filesystem::path&) const {
    return true;
}

std::optional<VolumeLabel> SystemVolumeQueries::volumeLabel(const std::filesystem::path&) const {
    return std::nullopt;
}

bool SystemVolumeQueries::isMountRoot(const std::filesystem::path& path) const {
    return path == "/";
}

}  // namespace nimbora::volume
