/*
 * Turns one statvfs call into byte figures for the file system under a path.
 */
#include "platform/volume/VolumeSpace.h"

#include <sys/statvfs.h>

namespace nimbora::volume {

std::optional<SpaceFigures> spaceOf(const std::filesystem::path& path) {
    struct statvfs volume {};
    if (::statvfs(path.c_str(), &volume) != 0) return std::nullopt;
    // Widened before multiplying, so large volumes do not overflow 32 bits.
    return SpaceFigures{static_cast<std::uint64_t>(volume.f_bavail) * volume.f_frsize,
                        static_cast<std::uint64_t>(volume.f_blocks) * volume.f_frsize};
}

}  // namespace nimbora::volume
