#include "core/vfs/LocalFolderBinding.h"

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <map>
#include <system_error>
#include <utility>

#include "core/runtime/FileHelpers.h"
#include "core/runtime/FilesystemInfo.h"
#include "core/runtime/PathText.h"
#include "core/runtime/SafeSingleton.h"
#include "core/session/ConfigStore.h"
#include "core/vfs/MirrorRecords.h"
#include "core/vfs/MountPointRecord.h"

namespace nimbora {
namespace {

// Items of a local folder, and names of the tree, looked at: a mirrored folder has a record for
// nearly every item, so a few tell whose it is.
constexpr std::size_t kBindingProbeItems = 64;

// The names of up to kBindingProbeItems items of `folder`; none when it cannot be read.
std::vector<std::string> probedItemNames(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end;
         !error && it != end && names.size() < kBindingProbeItems; it.increment(error)) {
        names.push_back(toNarrowString(it->path().filename()));
    }
    return names;
}

bool anyRecorded(const std::filesystem::path& folder, const std::vector<std::string>& names,
                 const std::string& uuid) {
    SyncRecord record;
    return std::any_of(names.begin(), names.end(), [&](const std::string& name) {
        // The record's name is the local path as the mirror makes it: the folder joined with the
        // item's path in the tree.
        return readUuidElkEntry(joinPath(folder, "/" + name), uuid, record);
    });
}

}  // namespace

LocalFolderBindings::LocalFolderBindings(std::string uuid, std::vector<std::string> treeNames)
    : uuid_(std::move(uuid)), treeNames_(std::move(treeNames)) {
    if (treeNames_.size() > kBindingProbeItems) treeNames_.resize(kBindingProbeItems);
    for (const auto& [other, record] : SafeSingleton<ConfigStore>::instance()->getFilesystems()) {
        if (other == uuid_ || record.removed || record.state == FileSystemState_Removed) continue;
        if (readMountPointRecord(other).empty()) others_.push_back(other);
    }
}

LocalFolderBinding LocalFolderBindings::of(const std::string& localFolder) const {
    // A drive mounted there answers from this process: it is no mirrored folder to look into.
    if (SafeSingleton<ConfigStore>::instance()->isPathMounted(localFolder))
        return LocalFolderBinding::kUnknown;
    const std::filesystem::path folder = toWidePath(localFolder);
    const std::vector<std::string> items = probedItemNames(folder);
    if (anyRecorded(folder, items, uuid_) || anyRecorded(folder, treeNames_, uuid_))
        return LocalFolderBinding::kThisFolder;
    const bool another = std::any_of(others_.begin(), others_.end(), [&](const std::string& other) {
        return anyRecorded(folder, items, other);
    });
    return another ? LocalFolderBinding::kAnotherFolder : LocalFolderBinding::kUnknown;
}

}  // namespace nimbora
