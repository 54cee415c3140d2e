// How much room a local copy of a cloud file must leave on its volume, and where the copy asks for
// the volume's free space (VirtualFilesystem::writeLocalCopy).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

namespace nimbora {

// A local copy is written here first, in the destination's folder, then moved over it.
inline constexpr std::string_view kLocalCopySuffix = ".nimboratemp";

// The most a copy keeps free on a volume: 1 GiB.
inline constexpr std::uint64_t kMaxFreeSpaceReserve = 1073741824;

struct VolumeSpace {
    std::uint64_t available = 0;  // bytes this process may still write
    std::uint64_t total = 0;      // the volume's size
};

// True when a file of `size` bytes fits and leaves min(total / 10, 1 GiB) free.
bool leavesFreeSpaceReserve(std::uint64_t size, const VolumeSpace& space);

// The space of the volume holding the folder `directory`: statvfs's f_bavail and f_blocks, each
// times f_frsize. None when it cannot be read.
std::optional<VolumeSpace> volumeSpace(const std::filesystem::path& directory);

// Where local copies take the free space from; an empty query restores volumeSpace (tests).
using FreeSpaceQuery = std::function<std::optional<VolumeSpace>(const std::filesystem::path& directory)>;
void setFreeSpaceQuery(FreeSpaceQuery query);

}  // namespace nimbora
