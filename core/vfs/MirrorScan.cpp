// The mirror's start-up scans: the tree and the local folder brought in step once, before the
// watcher takes over, each side's changes since they last agreed told apart by the sync records.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "core/runtime/FileHelpers.h"
#include "core/runtime/GlobalShutdownRegistry.h"
#include "core/runtime/Log.h"
#include "core/runtime/TimeUtils.h"
#include "core/vfs/ConflictName.h"
#include "core/vfs/EntryName.h"
#include "core/vfs/MirrorVFS.h"
#include "core/vfs/PathParts.h"
#include "core/vfs/VfsKey.h"
#include "core/vfs/VirtualFilesystem.h"
#include "core/watch/IgnoredFileName.h"
#include "platform/files/DescriptorFiles.h"
#include "platform/files/SystemError.h"

namespace nimbora {
namespace {

// The name ending of the mirror's downloads in progress; one left over from a stop is removed.
constexpr const char* kDownloadExtension = ".nimboratemp";
// Folders below a folder deleted here that are looked into for changes made in the cloud since.
constexpr int kMaxScanDepth = 256;

// The record holds `entry` at `local` already: saving it again would change nothing.
bool recordHolds(const SyncRecord& record, const VFSEntry& entry, const std::filesystem::path& local) {
    return record.path == local.native() && record.mtime == static_cast<std::uint32_t>(entry.mtime) &&
           record.size == entry.size && record.nimboraTime == entry.nimboraTime &&
           record.fileKeypair.blockId == entry.keypair.blockId &&
           record.fileKeypair.key == entry.keypair.key && record.fileKeypair.region == entry.keypair.region;
}

}  // namespace

void MirrorVFS::scanSyncFolder() {
    scanFolder(false);
}

void MirrorVFS::scanBackupFolder() {
    scanFolder(true);
}

bool MirrorVFS::scanStopped() const {
    return stopRequested_.load() || isShuttingDown();
}

void MirrorVFS::scanFolder(bool backup) {
    std::lock_guard lock(vfs_.treeLock());
    const std::filesystem::path root = localPath();
    if (scanTree(root, backup)) scanLocalItems(root, backup);
}

bool MirrorVFS::scanTree(const std::filesystem::path& root, bool backup) {
    // The directory keys first: deleting a folder from the tree drops the keys below it.
    std::vector<std::string> dirs;
    dirs.reserve(vfs_.directories().size());
    for (const auto& [dir, names] : vfs_.directories()) dirs.push_back(dir.spelling());
    const FileDescriptor rootFolder(openPath(withoutTrailingSlash(root), OpenFor::kReachingBelow));
    if (rootFolder.get() < 0) return false;

    for (const std::string& dir : dirs) {
        if (scanStopped()) return false;
        const auto found = vfs_.directories().find(VfsKeyProbe(dir));
        if (found == vfs_.directories().end()) continue;
        const VFSNameMap names = found->second;
        if (!hasValidComponents(dir)) {
            logWarning(LogCategory::Mirror)
                << "Mirror of \"" << root.native() << "\": the cloud folder \"" << escapedForLog(dir)
                << "\" holds a name that cannot be a local name; it is left alone";
            continue;
        }
        // The local folder of `dir`, reached beneath the root without following links; a missing
        // one makes its entries missing here.
        const FileDescriptor folder(
            dir == "/" ? duplicateDescriptor(rootFolder.get())
                       : openBeneath(rootFolder.get(), dir.substr(1), OpenFor::kReachingBelow));
        if (folder.get() < 0 && errno != ENOENT) {
            logWarning(LogCategory::Mirror)
                << "Mirror of \"" << root.native() << "\": the folder \"" << escapedForLog(dir)
                << "\" cannot be reached: " << systemErrorText(errno);
            continue;
        }
        for (const auto& [name, entry] : names) {
            if (scanStopped()) return false;
            if (!entry || name.spelling().empty()) continue;  // the folder's own root entry
            if (!isValidEntryName(name.spelling())) {
                logWarning(LogCategory::Mirror) << "Mirror of \"" << root.native() << "\": the cloud's \""
                                                << escapedForLog(childPath(dir, name.spelling()))
                                                << "\" cannot be a local name; it is left alone";
                continue;
            }
            const std::string treePath = childPath(dir, name.spelling());
            try {
                scanEntry(entry, folder.get(), joinPath(root, treePath), treePath, backup);
            } catch (const std::exception& error) {
                logError(LogCategory::Mirror)
                    << "Mirror of \"" << root.native() << "\": \"" << escapedForLog(treePath)
                    << "\" was not brought in step: " << error.what();
            }
        }
    }
    return true;
}

void MirrorVFS::scanEntry(const VFSEntryPtr& entry, int folder, const std::filesystem::path& local,
                          const std::string& treePath, bool backup) {
    if (isIgnoredFileName(entry->name)) {
        deleteFromTree(treePath, local);
        return;
    }
    ItemStatus status;
    const bool present = folder >= 0 && statusAt(folder, entry->name, status, Links::kTakenAsThemselves);
    SyncRecord record;
    // A record that does not decode counts as none: it never lets a deletion through.
    const bool recorded = readUuidElkEntry(local, record);
    const bool entryUnchanged = recorded && entryMatchesRecord(*entry, record);

    if (!present) {
        // Deleted here: unless the cloud changed it since (later than the deletion as far as the
        // record tells), the deletion goes up. A backup folder always sends it. A folder whose
        // content changed in the cloud since comes back: its entries are then met one by one,
        // each by the same rule, so that only what did not change since leaves the tree.
        const bool deletable =
            backup || (recorded && (entryUnchanged || record.nimboraTime > entry->nimboraTime));
        if (deletable &&
            (backup || entry->type != kDirectoryEntry || !cloudChangedBelow(treePath, local, 0))) {
            deleteFromTree(treePath, local);
        } else {
            writeRemoteChange(entry, local);
        }
        return;
    }
    // The status the comparisons take: a link's target's.
    if (status.kind == ItemKind::kLink && !statusAt(folder, entry->name, status, Links::kFollowed)) return;
    if (!backup && !recorded && entry->type == kFileEntry && status.kind == ItemKind::kFile &&
        !(compareLocalWithEntry(status, *entry, false) == 0 && status.size == entry->size) &&
        hasSyncRecords(vfs_.folderUuid())) {
        // A file made here while the cloud's file of its name, which this computer never had,
        // came from another computer: two files, not two versions of one.
        keepBoth(entry, folder, local, treePath, status);
        return;
    }
    if (entryUnchanged) {
        // Only this side can have changed: any other time, or another size within the second.
        int changed = compareLocalWithEntry(status, *entry, false);
        if (changed == 0 && entry->type == kFileEntry && status.kind == ItemKind::kFile &&
            status.size != entry->size) {
            changed = 1;
        }
        if (changed != 0) {
            modifyFromLocal(local, treePath, compareLocalWithEntry(status, *entry, true) < 0);
        } else if (!recordHolds(record, *entry, local)) {
            saveEntryRecord(local, *entry);
        }
        return;
    }
    // Both sides may have changed: the later change wins.
    const int newer = compareLocalWithEntry(status, *entry, true);
    if (newer > 0 || (backup && newer < 0)) {
        modifyFromLocal(local, treePath, false);
    } else if (newer < 0) {
        writeRemoteChange(entry, local);
    } else {
        saveEntryRecord(local, *entry);
    }
}

void MirrorVFS::keepBoth(const VFSEntryPtr& entry, int folder, const std::filesystem::path& local,
                         const std::string& treePath, const ItemStatus& status) {
    const std::string dir = treePath.substr(0, std::max<std::size_t>(treePath.rfind('/'), 1));
    // As when two computers' files of one name meet online: the later change keeps the name, and
    // the other takes a conflict name from its own time; the cloud's file wins a tie. The local
    // change time is the file's to the millisecond: a whole second would often lose to a change
    // the other computer made within the second before it.
    const std::int64_t localMillis =
        status.modifiedSeconds * 1000 + status.modifiedNanoseconds / 1000000 + serverClockOffset.load();
    const std::uint64_t localTime = localMillis > 0 ? static_cast<std::uint64_t>(localMillis) : 0;
    const bool localKeepsName = localTime > entry->nimboraTime;
    const std::uint64_t loserTime = localKeepsName ? entry->nimboraTime : localTime;
    std::string aside;
    for (int number = 1;; ++number) {
        aside = conflictName(entry->name, false, loserTime, number);
        ItemStatus taken;
        if (!vfs_.getEntry(childPath(dir, aside)) &&
            !statusAt(folder, aside, taken, Links::kTakenAsThemselves))
            break;
    }
    const std::filesystem::path asideLocal = local.parent_path() / aside;
    logInfo(LogCategory::Mirror) << "Mirror of \"" << localPath().native() << "\": \""
                                 << escapedForLog(treePath)
                                 << "\" was made here and on another computer; the earlier is kept as \""
                                 << escapedForLog(aside) << "\"";
    if (localKeepsName) {
        vfs_.renameAside(dir, entry, aside, false);
        writeRemoteChange(entry, asideLocal);
        if (const VFSEntryPtr added = vfs_.syncAdd(local, treePath, true)) saveEntryRecord(local, *added);
        return;
    }
    if (!renameWithoutReplacing(folder, entry->name, folder, aside)) {
        logWarning(LogCategory::Mirror)
            << "Mirror of \"" << localPath().native() << "\": \"" << escapedForLog(local.native())
            << "\" stays as it is, and the cloud's file of its name is not written here: it cannot be "
               "renamed to \""
            << escapedForLog(aside) << "\": " << systemErrorText(errno);
        return;
    }
    const std::string asideTreePath = childPath(dir, aside);
    if (const VFSEntryPtr added = vfs_.syncAdd(asideLocal, asideTreePath, true))
        saveEntryRecord(asideLocal, *added);
    writeRemoteChange(entry, local);
}

void MirrorVFS::scanLocalItems(const std::filesystem::path& root, bool backup) {
    std::error_code error;
    std::filesystem::recursive_directory_iterator item(root, error);
    for (const std::filesystem::recursive_directory_iterator end; !error && item != end;
         item.increment(error)) {
        if (scanStopped()) return;
        bool enter = true;
        try {
            enter = scanLocalItem(root, item->path(), backup);
        } catch (const std::exception& failure) {
            logError(LogCategory::Mirror)
                << "Mirror of \"" << root.native() << "\": the local item \""
                << escapedForLog(item->path().native()) << "\" was not brought in step: " << failure.what();
        }
        if (!enter) item.disable_recursion_pending();
    }
    if (error) {
        logWarning(LogCategory::Mirror)
            << "Mirror of \"" << root.native()
            << "\": the scan of the local folder ended early: " << error.message();
    }
}

bool MirrorVFS::scanLocalItem(const std::filesystem::path& root, const std::filesystem::path& local,
                              bool backup) {
    std::vector<std::string> components;
    if (!componentsBelow(root, local, components)) return false;  // logged
    std::string treePath;
    for (const std::string& component : components) treePath += "/" + component;
    const std::string& name = components.back();

    if (const VFSEntryPtr entry = vfs_.getEntry(treePath)) {
        if (entry->name == name) return true;
        // One entry for two spellings: the tree's is mirrored, this one is left alone.
        if (loggedCollisions_.insert(local.native()).second) {
            logWarning(LogCategory::Mirror)
                << "The local item \"" << escapedForLog(local.native()) << "\" is not mirrored: \""
                << escapedForLog(entry->name) << "\" beside it differs from it only in case";
        }
        return false;
    }
    if (isIgnoredFileName(name)) {
        if (!backup && local.extension() == kDownloadExtension) {
            if (const auto target = LocalTarget::resolve(root, local, false)) {
                if (!removeAt(target->folder(), target->name(), RemoveKind::kNonFolder) && errno == EISDIR) {
                    removeAt(target->folder(), target->name(), RemoveKind::kEmptyFolder);
                }
            }
        }
        return false;
    }
    if (ItemStatus status; statusOf(local, status, Links::kTakenAsThemselves) &&
                           !VirtualFilesystem::manifestCanHold(treePath, status.kind != ItemKind::kFolder)) {
        // Too deep for the folder's manifest: the tree cannot keep it, so it is neither added nor
        // taken for deleted in the cloud.
        vfs_.reportTooDeep(treePath);
        return false;
    }
    if (!backup) {
        SyncRecord record;
        if (readUuidElkEntry(local, record) && localFileMatchesRecord(local, record)) {
            // Deleted in the cloud and unchanged here since. What changed below a folder stays
            // and is met next by this walk.
            const auto target = LocalTarget::resolve(root, local, false);
            const bool gone = target && removeUnchanged(*target, local);
            removeUuidElkEntry(local);
            return !gone;
        }
    }
    if (const VFSEntryPtr added = vfs_.syncAdd(local, treePath, true)) saveEntryRecord(local, *added);
    return true;
}

bool MirrorVFS::cloudChangedBelow(const std::string& treePath, const std::filesystem::path& local,
                                  int depth) {
    const auto directory = vfs_.directories().find(VfsKeyProbe(treePath));
    if (directory == vfs_.directories().end()) return false;
    for (const auto& [name, entry] : directory->second) {
        if (!entry || name.spelling().empty()) continue;
        const std::filesystem::path child = joinPath(local, entry->name);
        if (entry->type == kDirectoryEntry) {
            // A folder's own times tell little: what it holds decides.
            if (depth < kMaxScanDepth &&
                cloudChangedBelow(childPath(treePath, name.spelling()), child, depth + 1))
                return true;
            continue;
        }
        SyncRecord record;
        if (!readUuidElkEntry(child, record)) return true;  // new in the cloud
        if (!entryMatchesRecord(*entry, record) && record.nimboraTime <= entry->nimboraTime) return true;
    }
    return false;
}

void MirrorVFS::deleteFromTree(const std::string& treePath, const std::filesystem::path& local) {
    const VFSEntryPtr entry = vfs_.getEntry(treePath);
    if (!entry) return;
    if (entry->type == kDirectoryEntry) removeTreeRecords(treePath);
    vfs_.syncDelete(treePath);
    removeUuidElkEntry(local);
}

void MirrorVFS::modifyFromLocal(const std::filesystem::path& local, const std::string& treePath, bool older) {
    const VFSEntryPtr modified = vfs_.syncModify(local, treePath, true);
    if (!modified) return;
    std::lock_guard lock(vfs_.treeLock());
    // An older local time is still the latest change: it must win on the other computers.
    if (older) modified->nimboraTime = static_cast<std::uint64_t>(currentTimeMillis(true));
    saveEntryRecord(local, *modified);
}

}  // namespace nimbora
