// Local changes of a mirrored folder carried into its tree: a new, changed or removed local file
// or folder becomes an added, modified or deleted entry, its content uploaded.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include "core/blockstore/BlockResults.h"
#include "core/runtime/FileStat.h"
#include "core/runtime/Log.h"
#include "core/transfer/BlockTransfer.h"
#include "core/vfs/EntryName.h"
#include "core/vfs/LocalItems.h"
#include "core/vfs/MirrorRecords.h"
#include "core/vfs/PathParts.h"
#include "core/vfs/VirtualFilesystem.h"
#include "platform/files/DescriptorFiles.h"

namespace nimbora {
namespace {

std::optional<ItemStatus> statFollowing(const std::filesystem::path& path) {
    ItemStatus status;
    if (!statusOf(path, status, Links::kFollowed)) return std::nullopt;
    return status;
}

// The keypair of the uploaded block list of `local`, or none when the upload failed or stopped.
std::optional<HEHKeypair> uploadFile(const std::filesystem::path& local,
                                     const std::shared_ptr<std::atomic<bool>>& stop) {
    BlockTransfer transfer;
    const std::unique_ptr<VirtualizeResult> result = transfer.resyncFile(FileStat(local), stop);
    // The stop flag is the one an unmount sets, so it can end a long upload; no result then counts
    // as a failure and the caller gives up with null.
    if (!result) return std::nullopt;
    return result->contentKeypair;
}

bool hasUsableName(const std::filesystem::path& local) {
    const std::string name = local.filename().native();
    if (isValidEntryName(name)) return true;
    logWarning(LogCategory::Mirror) << "The local item \"" << escapedForLog(local.native())
                                    << "\" is not mirrored: its name cannot be an entry's name";
    return false;
}

}  // namespace

VFSEntryPtr VirtualFilesystem::syncAdd(const std::filesystem::path& local, const std::string& path,
                                       bool propagate) {
    // The tree decides between adding and modifying, whatever the caller reported: a path already
    // there goes to syncModify, which in turn hands an unknown one back here.
    if (getEntry(path)) return syncModify(local, path, propagate);
    if (!hasUsableName(local)) return nullptr;
    const std::optional<ItemStatus> status = statFollowing(local);
    if (!status) return nullptr;

    const PathParts parts(path);
    const std::string dir(parts.dir());
    if (parts.name().empty()) return nullptr;  // "/" itself is the folder's root entry
    VFSEntryPtr parent = getEntry(dir);
    // Missing parents are added first, the local path and the tree path climbing together until a
    // known folder or "/" is met. With only "/" in the tree, "/a/b/c.txt" adds "/a", then "/a/b",
    // then the file.
    if (!parent && dir != "/") parent = syncAdd(local.parent_path(), dir, propagate);

    auto entry = std::make_shared<VFSEntry>();
    entry->name = local.filename().native();
    const bool regular = status->kind == ItemKind::kFile;
    std::uint64_t size = regular ? status->size : 0;
    // The upload runs before the tree lock is taken, which leaves the tree usable during a long
    // transfer. An empty file has nothing to send and keeps the keypair of a new entry.
    if (propagate && regular && size > 0) {
        const std::optional<HEHKeypair> keypair = uploadFile(local, stopFlag_);
        if (!keypair) return nullptr;
        entry->keypair = *keypair;
        // The file may have changed during the upload, so its size is read again; the earlier size
        // stands if that fails.
        const std::optional<ItemStatus> after = statFollowing(local);
        size = after ? after->size : size;
    }

    ItemStatus own;
    // Asked without following, since the status above describes the target. A link to a regular
    // file still takes the first branch below and becomes a plain file entry; links to folders or
    // other items are kept as links.
    const bool isLink = statusOf(local, own, Links::kTakenAsThemselves) && own.kind == ItemKind::kLink;
    {
        std::lock_guard lock(treeLock_);
        if (regular) {
            entry->type = kFileEntry;
            entry->size = size;
            entry->nlink = 1;
            if (parent) parent->size += size;
            header_.totalSize += size;
        } else if (isLink) {
            std::error_code error;
            entry->type = kLinkEntry;
            entry->size = 0;
            entry->symlinktarget = std::filesystem::read_symlink(local, error).native();
            entry->nlink = status->kind == ItemKind::kFolder ? 2 : 1;
        } else if (status->kind == ItemKind::kFolder) {
            directoryFor(VfsKeyProbe(path));
            entry->type = kDirectoryEntry;
            entry->size = 0;
            // A new folder starts with 2 links and adds one to its parent, as "." and ".." do on a
            // Unix file system.
            entry->nlink = 2;
            if (parent) ++parent->nlink;
        } else {
            entry->size = 0;
        }
        entry->blockMapLoaded = false;
        setEntryTimesFromFile(local, entry, true);
        VFSNameMap& names = directoryFor(VfsKeyProbe(dir));
        // emplace would leave an existing name untouched, so an entry that came in under this name
        // while the lock was free must go first for the new one to take its place.
        if (const auto same = names.find(VfsKeyProbe(entry->name)); same != names.end()) names.erase(same);
        names.emplace(VfsKey(entry->name), entry);
    }
    saveUuidElkEntry(local, *entry, folderUuid());
    setParentUuid(entry, dir);
    // Without `propagate` the change stays in this tree: nothing is uploaded, marked or scheduled.
    if (propagate) {
        markEntryChanged(entry, "Sync Add");
        scheduleUuidSync();
    }
    return entry;
}

VFSEntryPtr VirtualFilesystem::syncModify(const std::filesystem::path& local, const std::string& path,
                                          bool propagate) {
    const VFSEntryPtr entry = getEntry(path);
    if (!entry) return syncAdd(local, path, propagate);
    const std::optional<ItemStatus> status = statFollowing(local);
    if (!status) return nullptr;
    const PathParts parts(path);
    const VFSEntryPtr parent = getEntry(parts.dir());

    std::uint64_t size = status->size;
    bool isFile = false;
    {
        std::lock_guard lock(treeLock_);
        isFile = entry->type == kFileEntry;
    }
    std::optional<HEHKeypair> keypair;
    if (propagate && isFile && size > 0) {
        keypair = uploadFile(local, stopFlag_);
        if (!keypair) return nullptr;
        const std::optional<ItemStatus> after = statFollowing(local);
        size = after ? after->size : size;
    }
    // Throws when the time cannot be read, before anything changed.
    [[maybe_unused]] const auto written = std::filesystem::last_write_time(local);
    {
        std::lock_guard lock(treeLock_);
        if (keypair) entry->keypair = *keypair;
        if (status->kind == ItemKind::kFile) {
            const std::uint64_t old = entry->size;
            // The old size is read and replaced under one lock, so both totals move by the
            // difference alone: a file going from 300 to 200 bytes takes a total of 1000 to 900.
            header_.totalSize = header_.totalSize - old + size;
            if (parent) parent->size = parent->size - old + size;
            entry->size = size;
        }
        entry->blockMapLoaded = false;
        setEntryTimesFromFile(local, entry, true);
    }
    if (propagate) {
        markEntryChanged(entry, "Sync Modify");
        scheduleUuidSync();
    }
    return entry;
}

void VirtualFilesystem::syncDelete(const std::string& path) {
    // The entry is fetched before the deletion because markEntryRemoved needs it once the path no
    // longer leads to it. A deletion that fails is not marked.
    const VFSEntryPtr entry = getEntry(path);
    if (!entry) return;
    if (deleteEntry(path, true, false) != 0) return;
    markEntryRemoved(entry, "Sync Delete");
}

}  // namespace nimbora
