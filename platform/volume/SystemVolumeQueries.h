// The system's answers to the volume queries.
#pragma once

#include "platform/volume/VolumeQueries.h"

namespace nimbora::volume {

class SystemVolumeQueries final : public VolumeQueries {
  public:
    bool canHoldMount(const std::filesystem::path& path) const override;
    std::optional<VolumeLabel> volumeLabel(const std::filesystem::path& root) const override;
    bool isMountRoot(const std::filesystem::path& path) const override;
};

}  // namespace nimbora::volume
