// Volume queries: what the system says about the volume (the mounted file system) that holds a
// path. The answers come from statfs, /dev/disk/by-label and /proc/self/mountinfo; tests replace
// them with their own through setVolumeQueries.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace nimbora::volume {

// A volume's label ("" when it has none) and serial number.
struct VolumeLabel {
    std::string label;
    std::uint32_t serial = 0;
};

class VolumeQueries {
  public:
    virtual ~VolumeQueries() = default;

    // Whether a folder on the volume holding `path` can be mounted over: a local disk file system,
    // not FAT, exFAT, FUSE, NFS or SMB. False when the path cannot be queried.
    virtual bool canHoldMount(const std::filesystem::path& path) const = 0;
    // The label and serial number of the volume mounted at `root`; nothing when `root` is not the
    // root of a mounted volume or the volume cannot be queried.
    virtual std::optional<VolumeLabel> volumeLabel(const std::filesystem::path& root) const = 0;
    // Whether `path` is the root of a mount (the system's root "/" included).
    virtual bool isMountRoot(const std::filesystem::path& path) const = 0;
};

// The answers in force: the system's unless a test replaced them.
const VolumeQueries& volumeQueries();

// Replaces the answers (tests); null restores the system's. The object must outlive its use.
void setVolumeQueries(const VolumeQueries* queries) noexcept;

}  // namespace nimbora::volume
