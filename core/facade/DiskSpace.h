// Free space on the file systems the core writes to, for the block cache's default size.
//
// Threads: any.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace nimbora {

// The bytes an unprivileged user may still write on the file system that holds `path`
// (statvfs: f_bavail * f_frsize). A path that does not exist yet is answered for its nearest
// existing parent folder, where it would be made. nullopt when no such folder can be queried
// (empty path, a path through a file, no permission, I/O error).
std::optional<std::uint64_t> freeSpaceBytes(const std::filesystem::path& path);

// freeSpaceBytes of the folder the block cache keeps its blocks in (also before the core made it).
std::optional<std::uint64_t> blockCacheFreeSpace();

}  // namespace nimbora
