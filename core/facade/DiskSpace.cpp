#include "core/facade/DiskSpace.h"

#include <cerrno>
#include <system_error>

#include "core/runtime/CoreFolders.h"
#include "core/runtime/Log.h"
#include "core/vfs/LocalCopy.h"

namespace nimbora {

std::optional<std::uint64_t> freeSpaceBytes(const std::filesystem::path& path) {
    if (path.empty()) return std::nullopt;
    // A folder not made yet lands on the file system of its nearest existing parent.
    std::filesystem::path existing = path;
    std::error_code error;
    while (!std::filesystem::exists(existing, error)) {
        if (error && error != std::errc::no_such_file_or_directory) break;
        if (!existing.has_relative_path()) break;
        existing = existing.parent_path();
        if (existing.empty()) existing = ".";
    }
    if (existing != path && !std::filesystem::is_directory(existing, error)) {
        logWarning(LogCategory::Drive)
            << "Cannot read the free space of " << path << ": " << existing << " is no folder";
        return std::nullopt;
    }
    const std::optional<VolumeSpace> space = volumeSpace(existing);
    if (!space) {
        const std::error_code failure(errno, std::generic_category());
        logWarning(LogCategory::Drive)
            << "Cannot read the free space of " << existing << ": " << failure.message();
        return std::nullopt;
    }
    return space->available;
}

std::optional<std::uint64_t> blockCacheFreeSpace() {
    // Where the "cache" block store keeps its blocks (cache folder / "bks" / store name).
    return freeSpaceBytes(cacheDataPath("bks") / "cache");
}

}  // namespace nimbora
