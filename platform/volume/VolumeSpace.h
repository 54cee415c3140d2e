// The space of the volume (the mounted file system) that holds a path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace nimbora::volume {

struct SpaceFigures {
    std::uint64_t available = 0;  // bytes this process may still write (statvfs f_bavail)
    std::uint64_t total = 0;      // the volume's size (f_blocks)
};

// The space of the volume holding `path`, each figure in bytes (times f_frsize); none when it
// cannot be read.
std::optional<SpaceFigures> spaceOf(const std::filesystem::path& path);

}  // namespace nimbora::volume
