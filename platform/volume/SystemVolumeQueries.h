// The system's answers to the volume queries: statfs for the file-system type and id,
// /proc/self/mountinfo for the mounts and their sources, /dev/disk/by-label for the labels.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "platform/volume/VolumeQueries.h"

namespace nimbora::volume {

class SystemVolumeQueries final : public VolumeQueries {
  public:
    // `labelFolder` holds one link per labelled block device, named by the label with the
    // udev escapes ("\x20" for a blank), pointing at the device.
    explicit SystemVolumeQueries(std::filesystem::path labelFolder = "/dev/disk/by-label")
        : labelFolder_(std::move(labelFolder)) {}

    bool canHoldMount(const std::filesystem::path& path) const override;
    std::optional<VolumeLabel> volumeLabel(const std::filesystem::path& root) const override;
    bool isMountRoot(const std::filesystem::path& path) const override;

  private:
    // The source of the mount whose mount point is `path` ("/dev/vda", "proc"), or nothing.
    std::optional<std::string> mountSource(const std::filesystem::path& path) const;
    // The label of the block device `source`, "" when it has none.
    std::string labelOf(const std::string& source) const;

    std::filesystem::path labelFolder_;
};

}  // namespace nimbora::volume
