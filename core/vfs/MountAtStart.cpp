// Opening a folder at start on its mount thread: its tree from the first source that has one,
// mirrored or presented through the drive, at the first mount point no other open folder holds.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/model/DataStructures.pb.h"
#include "core/runtime/Analytics.h"
#include "core/runtime/CoreFolders.h"
#include "core/runtime/CoreMessages.h"
#include "core/runtime/Log.h"
#include "core/runtime/PathText.h"
#include "core/runtime/SafeSingleton.h"
#include "core/session/ConfigStore.h"
#include "core/session/FolderRecords.h"
#include "core/session/MachineID.h"
#include "core/vfs/DriveHooks.h"
#include "core/vfs/EntryName.h"
#include "core/vfs/LocalFolderBinding.h"
#include "core/vfs/MirrorRecords.h"
#include "core/vfs/MirrorVFS.h"
#include "core/vfs/MountPointChoice.h"
#include "core/vfs/MountPointRecord.h"
#include "core/vfs/VfsKey.h"
#include "core/vfs/VirtualFilesystem.h"

namespace nimbora {
namespace {

namespace nds = NimboraDataStructures;

// Mount points tried before a folder gives up: the configured one, the description alone, then
// the description followed by " (1)" to " (18)", each made a usable local name.
constexpr int kMountPointCandidates = 20;

// Where a folder whose mount point is the user's home folder is presented; the blank belongs to
// the name.
constexpr std::string_view kHomeFolderName = "Home Folder ";

ConfigStore& mountStore() {
    return *SafeSingleton<ConfigStore>::instance();
}

enum class TreeLoad { kLoaded, kNothing, kUnregistered };

// The tree from the first source that has one: the local record (merged with the server's copy),
// a manifest kept as a text value, the server's copy, the record's manifest block.
TreeLoad loadMountedTree(VirtualFilesystem& tree, const MountParms& parms) {
    const std::string& uuid = parms.uuid;
    if (tree.loadLocalManifest(uuid)) return TreeLoad::kLoaded;

    if (const std::string kept = mountStore().getValue(uuid); !kept.empty()) {
        VFSDirectoryMap table = tree.parseManifest(kept);
        if (!table.empty()) {
            {
                // The text names the folder it was made from; this folder is the record's.
                std::lock_guard lock(tree.treeLock());
                tree.directories() = std::move(table);
                tree.header().uuid = uuid;
            }
            tree.uuidSync().adoptChildren(uuid, tree);
            {
                std::lock_guard lock(tree.treeLock());
                tree.header().manifestBlockId.clear();
                tree.header().manifestKey.clear();
            }
            mountStore().removeValue(uuid);
            return TreeLoad::kLoaded;
        }
        // A text that does not parse is kept as it is; the folder opens from elsewhere.
        logError(LogCategory::Drive) << "Folder " << uuid
                                     << ": the manifest kept as a text value does not parse";
    }

    if (tree.loadFolderManifest(folderFsid(uuid), uuid, tree.directories())) {
        {
            // The server's copy names the folder it was made from: uploads go to the record's.
            std::lock_guard lock(tree.treeLock());
            tree.header().uuid = uuid;
        }
        tree.uuidSync().adoptChildren(uuid, tree);
        return TreeLoad::kLoaded;
    }

    if (!tree.loadManifest(parms.manifestBlockId, parms.manifestKey)) return TreeLoad::kNothing;
    {
        // The block names the folder it was made from; this folder is the record's.
        std::lock_guard lock(tree.treeLock());
        tree.header().uuid = uuid;
    }
    const bool registered = mountStore().registerFilesystemHash(uuid);
    tree.commit();
    mountStore().uploadConfig();
    if (!registered) {
        logError(LogCategory::Drive) << "Folder " << uuid
                                     << ": its server name could not be registered; it is not mounted";
        return TreeLoad::kUnregistered;
    }
    tree.uuidSync().adoptChildren(uuid, tree);
    return TreeLoad::kLoaded;
}

// The names at the top of the folder's tree.
std::vector<std::string> topNames(VirtualFilesystem& tree) {
    std::vector<std::string> names;
    std::lock_guard lock(tree.treeLock());
    const auto top = tree.directories().find(VfsKeyProbe("/"));
    if (top == tree.directories().end()) return names;
    for (const auto& [name, entry] : top->second) {
        if (entry && !name.spelling().empty()) names.push_back(name.spelling());
    }
    return names;
}

bool sameFolder(const std::filesystem::path& a, const std::filesystem::path& b) {
    const auto normal = [](const std::filesystem::path& path) {
        std::filesystem::path result = path.lexically_normal();
        return result.has_filename() ? result : result.parent_path();
    };
    return normal(a) == normal(b);
}

// The folder of the product folder named after `description`, numbered above 0.
std::string productCandidate(const std::string& description, int number) {
    return toNarrowString(productFolderPath(localFolderName(description, number)));
}

void reportMountFailed(const MountParms& parms, const std::string& mountPoint, const std::string& reason) {
    logError(LogCategory::Drive) << "Folder " << parms.uuid << " is not mounted: " << reason;
    dispatchCoreMessage(CoreMessage::MountFailed, {{"uuid", parms.uuid},
                                                   {"fsname", parms.description},
                                                   {"mountPoint", mountPoint},
                                                   {"message", reason}});
}

// Ends the folder's presenting when the mount leaves, whichever way.
class PresentingScope {
  public:
    explicit PresentingScope(VirtualFilesystem& tree) : tree_(tree) {}
    ~PresentingScope() { tree_.endPresenting(); }
    PresentingScope(const PresentingScope&) = delete;
    PresentingScope& operator=(const PresentingScope&) = delete;

  private:
    VirtualFilesystem& tree_;
};

}  // namespace

std::int32_t VirtualFilesystem::mountCloudifiedFolder(const VirtualFilesystemPtr& self,
                                                      const MountParms& parms) {
    const std::string& uuid = parms.uuid;
    {
        std::lock_guard lock(treeLock_);
        header_.uuid = uuid;
        header_.folderType = parms.folderType;
        directories_.clear();
    }
    if (loadMountedTree(*this, parms) == TreeLoad::kUnregistered) {
        reportMountFailed(parms, {}, "Its name could not be registered with the server");
        return -2;
    }
    std::string origin;
    {
        std::unique_lock lock(treeLock_);
        if (directories_.empty()) {
            lock.unlock();
            reportMountFailed(parms, {}, "Its contents could not be loaded");
            return -2;
        }
        origin = header_.originUUID;
    }

    const bool originKnown = isKnownMachineId(origin);
    const bool mirroredHere =
        parms.folderType == nds::SYNC || (parms.folderType == nds::BACKUP && originKnown);
    if (mirroredHere) setMirrored(true);

    std::string mountPoint = parms.mountPoint;
    if (sameFolder(toWidePath(mountPoint), homeFolderPath(""))) {
        mountPoint = toNarrowString(productFolderPath(kHomeFolderName));
    }
    const std::string recorded = mirroredHere ? readMountPointRecord(uuid) : std::string();
    if (!mirroredHere) {
        mountPoint = getMountPointName(mountPoint);
    } else if (!recorded.empty()) {
        // The local folder chosen for this folder before stays its own.
        mountPoint = recorded;
    }
    if (!originKnown) mountPoint = getMountPointName(productCandidate(parms.description, 0));

    // A folder mirrored here before has its local folder already: when that is missing (a disk
    // not mounted, a folder removed), an empty one must not take its place.
    const bool keepRoot = mirroredHere && mirroredHereBefore(parms.folderType, uuid);

    std::vector<std::string> candidates = {mountPoint};
    for (int number = 0; number + 1 < kMountPointCandidates; ++number)
        candidates.push_back(productCandidate(parms.description, number));
    // Read before the choice: the tree's lock is never taken under the mount points' lock.
    std::vector<std::string> treeNames = mirroredHere ? topNames(*this) : std::vector<std::string>();

    std::unique_lock choosing(mountPointLock());
    // A mirror never takes the local folder of another cloud folder: it would take that folder's
    // files for its own. Its own is the one recorded for it or, for a folder that has no record
    // yet, the one whose items have its sync records; a folder whose items have another folder's
    // records is that folder's.
    const std::set<std::string> bound =
        mirroredHere ? mountPointsRecordedForOthers(uuid) : std::set<std::string>();
    std::optional<LocalFolderBindings> bindings;
    if (mirroredHere) bindings.emplace(uuid, std::move(treeNames));
    if (mirroredHere && recorded.empty()) {
        const auto own = std::find_if(candidates.begin(), candidates.end(), [&](const std::string& path) {
            return bound.count(path) == 0 && bindings->of(path) == LocalFolderBinding::kThisFolder;
        });
        if (own != candidates.end()) {
            logInfo(LogCategory::Drive) << "Folder " << uuid << ": its local folder \"" << escapedForLog(*own)
                                        << "\" is found again by its sync records";
            std::rotate(candidates.begin(), own, own + 1);
        }
    }
    bool taken = false;
    std::string candidate;
    std::string reason;
    for (std::size_t attempt = 0; attempt < candidates.size() && !taken; ++attempt) {
        candidate = candidates[attempt];
        if (bound.count(candidate) > 0 || (bindings && candidate != recorded &&
                                           bindings->of(candidate) == LocalFolderBinding::kAnotherFolder)) {
            reason = "\"" + candidate + "\" is the local folder of another folder";
            continue;
        }
        const MountPointCheck check = testMountPoint(candidate, !keepRoot);
        switch (check.test) {
            case MountPointTest::kTaken:
                taken = true;
                break;
            case MountPointTest::kMissingRoot:
                choosing.unlock();
                logError(LogCategory::Drive)
                    << "Folder " << uuid << ": its local folder \"" << escapedForLog(candidate)
                    << "\" is missing; it is not created again";
                dispatchCoreMessage(CoreMessage::MountFailed, {{"uuid", uuid},
                                                               {"fsname", parms.description},
                                                               {"mountPoint", candidate},
                                                               {"message", "The folder is missing"}});
                return -1;
            case MountPointTest::kUnusable:
            case MountPointTest::kFailed:
                reason = "\"" + candidate + "\": " + check.reason;
                break;
        }
    }
    if (!taken) {
        choosing.unlock();
        reportMountFailed(parms, mountPoint, "No mount point could be made (the last tried, " + reason + ")");
        return -1;
    }
    mountPoint = candidate;

    // An unmount asked for while the folder was loading cancels the mount; one asked for from here
    // on waits until the drive is mounted or the mirror runs, and then ends them.
    if (!beginPresenting()) {
        choosing.unlock();
        logInfo(LogCategory::Drive) << "Folder " << uuid
                                    << " was unmounted while it was being mounted; it is not presented";
        return -1;
    }
    const PresentingScope presenting(*this);
    setMountPoint(mountPoint);
    if (mirroredHere && readMountPointRecord(uuid) != mountPoint) writeMountPointRecord(uuid, mountPoint);
    mountStore().setFilesystemMountedPath(uuid, mountPoint);
    setFilesystemStateAndNotify(uuid, FileSystemState_Mounted);
    choosing.unlock();
    SafeSingleton<Analytics>::instance()->setValue(
        "TotalMountBytes", static_cast<std::int64_t>(mountStore().getTotalFilesystemSize()));

    if (mirroredHere) {
        if (!mirror()) {
            auto started = std::make_shared<MirrorVFS>(toWidePath(mountPoint), *this);
            setMirror(started);
            started->start();
        }
        return 0;
    }

    setMounted(true);
    const int result = mountVirtualDrive(parms.description, mountPoint, self);
    setMounted(false);
    endPresenting();
    setFilesystemStateAndNotify(uuid, FileSystemState_NotMounted);
    mountStore().removeVirtualFilesystem(uuid);
    saveLocalManifest({});
    return result;
}

}  // namespace nimbora
