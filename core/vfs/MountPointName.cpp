// The mount point on this computer for a folder path from the configuration, which may have been
// written on another computer: a path moved by the user ("mountpoints" record) first; Windows
// drives, shares and mac volume paths map into the product folder; a drive root takes its volume's
// label.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/runtime/CoreFolders.h"
#include "core/runtime/FileHelpers.h"
#include "core/runtime/Log.h"
#include "core/runtime/PathText.h"
#include "core/runtime/SafeSingleton.h"
#include "core/session/ConfigStore.h"
#include "core/vfs/DriveHooks.h"
#include "core/vfs/EntryName.h"
#include "core/vfs/MountPointRecord.h"
#include "core/vfs/PathParts.h"
#include "core/vfs/VirtualFilesystem.h"
#include "core/vfs/WindowsPath.h"
#include "platform/volume/VolumeQueries.h"

namespace nimbora {
namespace {

// The serial number a volume query leaves when it fails: every bit set.
constexpr std::uint32_t kUnknownVolumeSerial = 4294967295u;

// The product folder joined with `name`; "" (no mount point) when `name` cannot be one name.
std::string inProductFolder(const std::filesystem::path& product, std::string_view name) {
    if (!isValidEntryName(name)) {
        logError(LogCategory::Drive) << "\"" << escapedForLog(name)
                                     << "\" cannot name a folder in the product folder";
        return {};
    }
    return toNarrowString(joinPath(product, toWidePath(name)));
}

// The product folder joined with the label of the volume mounted at `root`, or with
// "Unlabeled Drive " and its serial number when it has none that can name a folder.
std::string driveFolder(const std::filesystem::path& product, const std::filesystem::path& root) {
    const volume::VolumeLabel volume =
        volume::volumeQueries().volumeLabel(root).value_or(volume::VolumeLabel{"", kUnknownVolumeSerial});
    if (!volume.label.empty() && isValidEntryName(volume.label))
        return inProductFolder(product, volume.label);
    return inProductFolder(product, "Unlabeled Drive " + std::to_string(volume.serial));
}

// A mac volume path ("/Volumes/Photos/2012") in the product folder ("Photos/2012"); nullopt for
// any other path, "" when a name below "/Volumes" cannot be a folder's name.
std::optional<std::string> volumesPath(const std::filesystem::path& product, const std::string& path) {
    static constexpr std::string_view kVolumes = "/Volumes";
    if (path.rfind(kVolumes, 0) != 0 || (path.size() > kVolumes.size() && path[kVolumes.size()] != '/')) {
        return std::nullopt;
    }
    std::filesystem::path mapped = product;
    for (const std::filesystem::path& name : std::filesystem::path(path.substr(kVolumes.size()))) {
        const std::string text = toNarrowString(name);
        if (text.empty() || text == "/") continue;
        if (!isValidEntryName(text)) return inProductFolder(product, text);
        mapped = joinPath(mapped, name);
    }
    return toNarrowString(mapped);
}

}  // namespace

std::string VirtualFilesystem::getMountPointName(const std::string& configuredPath) {
    std::string path = configuredPath;
    if (std::string moved = readMountPointRecord(folderUuid()); !moved.empty()) path = std::move(moved);
    const std::filesystem::path product = productFolderPath("");

    if (std::count(path.begin(), path.end(), ':') >= 2) {
        const std::vector<std::string> names = splitWindowsNames(path);
        return inProductFolder(product, names.empty() ? std::string() : names.back());
    }
    const WindowsPath windows = parseWindowsPath(path);
    switch (windows.kind) {
        case WindowsPathKind::kDrive:
            // No Windows drive is mounted here: the volume query fails unless a test answers it.
            if (isWindowsDriveRoot(windows)) return driveFolder(product, toWidePath(windows.root + "/"));
            return inProductFolder(product, windows.names.back());
        case WindowsPathKind::kNetwork:
            return inProductFolder(product, windows.names.empty() ? windows.root : windows.names.back());
        case WindowsPathKind::kNone:
            break;
    }
    // A relative path stays as it is: the mount refuses it.
    if (!toWidePath(path).is_absolute()) return path;
    if (std::optional<std::string> mapped = volumesPath(product, path)) return *mapped;
    // The product folder holds the folders' own mount points, never a drive.
    const std::filesystem::path local = toWidePath(path);
    if (isAtOrBelow(local, product)) return path;
    // A dead mount of the drive, left by a process that was killed, is no volume's root.
    if (std::string reason; !clearDeadMount(path, reason)) {
        logError(LogCategory::Drive) << "The mount point \"" << escapedForLog(path) << "\": " << reason;
    }
    if (volume::volumeQueries().isMountRoot(local)) return driveFolder(product, local);
    return path;
}

}  // namespace nimbora
