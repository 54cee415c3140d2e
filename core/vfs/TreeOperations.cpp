// The operations on a folder's tree: lookup, creation, deletion, rename and move, listing,
// re-keying of moved directories, and the removal and filing of entries another computer deleted
// or wrote.
#include <chrono>
#include <utility>
#include <vector>

#include "core/runtime/FileHelpers.h"
#include "core/runtime/Log.h"
#include "core/runtime/PathText.h"
#include "core/runtime/TimeUtils.h"
#include "core/vfs/DriveHooks.h"
#include "core/vfs/EntryName.h"
#include "core/vfs/PathParts.h"
#include "core/vfs/VirtualFilesystem.h"
#include "core/vfs/WorkScheduling.h"

namespace nimbora {
namespace {

// Matches the prefix at position 0 only: "._notes" counts as hidden, ".notes" and "a._b" do not.
// deleteEntry uses this to treat a directory holding only such names as empty.
bool isHiddenHelperName(std::string_view name) {
    return name.rfind("._", 0) == 0;
}

}  // namespace

// Finds a directory's listing or adds an empty one, so even a lookup through it can grow
// directories_. The owning key is built only when the probe finds nothing. It takes no lock
// itself: callers hold treeLock_.
VFSNameMap& VirtualFilesystem::directoryFor(const VfsKeyProbe& dir) {
    const auto found = directories_.find(dir);
    if (found != directories_.end()) return found->second;
    return directories_.emplace(VfsKey(dir), VFSNameMap()).first->second;
}

// Looks up in two steps, the directory's listing and then the name in it. Null covers a missing
// directory, a missing name and a name stored with a null pointer, so callers cannot tell these
// apart. Unlike directoryFor, it adds nothing to the table.
VFSEntryPtr VirtualFilesystem::getEntry(std::string_view path) {
    const PathParts parts(path);
    const VfsKeyProbe dir(parts.dir());
    const VfsKeyProbe name(parts.name());
    std::lock_guard lock(treeLock_);
    if (directories_.empty()) return nullptr;
    const auto directory = directories_.find(dir);
    if (directory == directories_.end() || directory->second.empty()) return nullptr;
    const auto found = directory->second.find(name);
    return found == directory->second.end() ? nullptr : found->second;
}

// Returns the entry already at the path, if there is one; the entry and permissions passed in are
// then ignored. Otherwise the given entry, or a default one when null is passed, gets its name,
// permissions and times here and is filed.
VFSEntryPtr VirtualFilesystem::createEntry(std::string_view path, std::uint16_t permissions,
                                           VFSEntryPtr entry) {
    const PathParts parts(path);
    const VfsKeyProbe dir(parts.dir());
    const VfsKeyProbe name(parts.name());
    std::lock_guard lock(treeLock_);
    VFSNameMap& names = directoryFor(dir);
    const auto found = names.find(name);
    if (found != names.end() && found->second) {
        entry = found->second;
    } else {
        if (!entry) entry = std::make_shared<VFSEntry>();
        entry->name = parts.name();
        entry->permissions = permissions;
        // The file times are whole seconds, so 1999 milliseconds are stored as 1, while
        // nimboraTime stays in milliseconds because it is compared with deletion times.
        const std::int64_t nowMillis = currentTimeMillis(false);
        entry->mtime = entry->ctime = entry->atime = nowMillis / 1000;
        entry->nimboraTime = static_cast<std::uint64_t>(currentTimeMillis(true));
        // Assigning matters when the name exists with a null pointer: a plain insert would leave
        // that null in place.
        names.insert_or_assign(VfsKey(name), entry);
    }
    setParentUuid(entry, parts.dir());
    return entry;
}

// An empty parentUUID means the entry lies in "/". It is also the result when the directory has no
// entry of its own or that entry is not a directory. createEntry and renameEntry call this with
// treeLock_ held, and getEntry takes it again, so the lock has to be recursive.
void VirtualFilesystem::setParentUuid(const VFSEntryPtr& entry, std::string_view dir) {
    std::lock_guard lock(treeLock_);
    const VFSEntryPtr directory = dir == "/" ? nullptr : getEntry(dir);
    entry->parentUUID = directory && directory->type == kDirectoryEntry ? directory->uuid : std::string();
}

// Each refusal returns before anything is changed. requireDirectory rejects files and links, but
// its absence does not protect a directory. Without recursive, a directory may still hold null
// entries and "._" names, so one with only "._a" is removed while one with "a" gives
// kDirectoryNotEmpty.
int VirtualFilesystem::deleteEntry(std::string_view path, bool recursive, bool requireDirectory) {
    std::lock_guard lock(treeLock_);
    const PathParts parts(path);
    const VfsKeyProbe dirKey(parts.dir());
    const VfsKeyProbe nameKey(parts.name());
    const auto directory = directories_.find(dirKey);
    if (directory == directories_.end()) return kNoSuchEntry;
    const auto found = directory->second.find(nameKey);
    if (found == directory->second.end() || !found->second) return kNoSuchEntry;
    // This copy keeps the entry alive after its name is erased, for the touchEntry call at the
    // end.
    const VFSEntryPtr entry = found->second;

    if (entry->type == kFileEntry || entry->type == kLinkEntry) {
        if (requireDirectory) return kNotADirectory;
    } else if (entry->type == kDirectoryEntry) {
        const std::string ownPath = childPath(parts.dir(), parts.name());
        const VfsKeyProbe ownKey(ownPath);
        const auto own = directories_.find(ownKey);
        if (own != directories_.end() && !own->second.empty()) {
            if (recursive) {
                deleteSubtree(ownPath);
            } else {
                for (const auto& [childName, child] : own->second) {
                    if (child && !isHiddenHelperName(child->name)) return kDirectoryNotEmpty;
                }
            }
        }
        // The directory's own listing goes even when empty; left behind, it would be taken up by
        // the next directory created at this path. It is looked up again because deleteSubtree may
        // have changed the table.
        if (const auto again = directories_.find(ownKey); again != directories_.end())
            directories_.erase(again);
    }
    // The subtree's removal may have rehashed the table: find the directory again.
    if (const auto again = directories_.find(dirKey); again != directories_.end()) {
        if (const auto name = again->second.find(nameKey); name != again->second.end())
            again->second.erase(name);
    }
    uuidSync_.touchEntry(entry);
    return 0;
}

// Empties a directory depth first but leaves its own listing for the caller to erase. For "/a"
// holding b, which holds c: c is removed and touched, the listing of "/a/b" is erased, then b is
// removed and touched.
void VirtualFilesystem::deleteSubtree(std::string_view dir) {
    std::lock_guard lock(treeLock_);
    const VfsKeyProbe dirKey(dir);
    std::vector<std::pair<VfsKey, VFSEntryPtr>> children;
    // The loop below erases names and recurses into code that changes directories_, so it walks a
    // copy of the children.
    for (const auto& child : directoryFor(dirKey)) children.push_back(child);
    for (const auto& [childName, child] : children) {
        if (child && child->type == kDirectoryEntry) {
            const std::string path = childPath(dir, childName.spelling());
            deleteSubtree(path);
            directories_.erase(VfsKey(path));
        }
        directoryFor(dirKey).erase(childName);
        if (child) uuidSync_.touchEntry(child);
    }
}

// Moves an entry to another name or directory, displacing what the new name held, which is
// recorded as deleted. The destination directory must already have a listing; that is checked
// before the first change, so a refused rename leaves the tree as it was.
int VirtualFilesystem::renameEntry(std::string_view oldPath, std::string_view newPath) {
    const PathParts from(oldPath);
    const PathParts to(newPath);
    const VfsKeyProbe oldDirKey(from.dir()), oldNameKey(from.name()), newDirKey(to.dir()),
        newNameKey(to.name());
    std::lock_guard lock(treeLock_);
    const VFSEntryPtr entry = getEntry(oldPath);
    if (!entry) return kNoSourceEntry;

    const VfsKeyEqual same;
    // Without this case, "a.txt" renamed to "A.txt" would find itself as the entry to replace, and
    // touchEntry would record it as deleted.
    if (same(oldDirKey, newDirKey) && same(oldNameKey, newNameKey)) {
        // The same key: only the spelling changes; the stored keys keep theirs.
        entry->name = to.name();
        markEntryChanged(entry, "Renamed file to new case");
        return 0;
    }

    const auto destination = directories_.find(newDirKey);
    if (destination == directories_.end()) return kNoDestinationDirectory;
    const auto replaced = destination->second.find(newNameKey);
    if (replaced != destination->second.end() && replaced->second) {
        const VFSEntryPtr previous = replaced->second;
        destination->second.erase(replaced);
        uuidSync_.touchEntry(previous);
    }

    // Both lookups succeed unchecked: getEntry found the entry under this same lock, and a
    // displaced entry had a different key.
    const auto source = directories_.find(oldDirKey);
    source->second.erase(source->second.find(oldNameKey));
    entry->name = to.name();
    destination->second.insert_or_assign(VfsKey(newNameKey), entry);
    if (entry->type == kDirectoryEntry) {
        // Listings are keyed by full path, so every listing at or below the old path needs a new
        // key.
        moveDirectoryTree(childPath(from.dir(), from.name()), childPath(to.dir(), to.name()));
    }
    setParentUuid(entry, to.dir());
    markEntryChanged(entry, "Renamed!");
    return 0;
}

// Gives each matching listing a key made of the new prefix and the rest of its old spelling.
// Moving "/a" to "/b", the key "/a/c" with offset 2 becomes "/b" + "/c". Keys are collected first
// because the table cannot be changed while it is being walked.
void VirtualFilesystem::moveDirectoryTree(std::string_view oldPrefix, std::string_view newPrefix) {
    std::lock_guard lock(treeLock_);
    const VfsKey oldKey(oldPrefix);
    if (oldKey == VfsKey(newPrefix)) return;
    std::vector<std::pair<VfsKey, std::size_t>> collected;  // key, offset of the part below the prefix
    for (const auto& [key, names] : directories_) {
        if (const std::optional<std::size_t> offset = key.offsetBelow(oldKey))
            collected.emplace_back(key, *offset);
    }
    for (const auto& [key, offset] : collected) {
        const auto from = directories_.find(key);
        // A collected key may already be gone, erased as the target of an earlier step.
        if (from == directories_.end()) continue;
        VFSNameMap names = std::move(from->second);
        directories_.erase(from);
        const VfsKey target(std::string(newPrefix) + key.spelling().substr(offset));
        directories_.erase(target);  // whatever the target held goes, its spelling too
        directories_.emplace(target, std::move(names));
    }
}

// Returns a copy, so the caller can walk it without the lock; the entries themselves are still
// shared with the tree.
VFSNameMap VirtualFilesystem::getDirectoryEntries(std::string_view dir) {
    const VfsKeyProbe key(dir);
    std::lock_guard lock(treeLock_);
    return directoryFor(key);
}

// Takes an entry out of its old place, for remote deletions and for entries moved elsewhere. The
// tree changes first, so a folder without a mount point still gets the removal; the local copy
// follows only when there is a valid path and an attached mirror.
void VirtualFilesystem::applyRemoteEntry(const std::filesystem::path& dirPath, const VFSEntryPtr& entry) {
    std::lock_guard lock(treeLock_);
    const std::string dir = toNarrowString(dirPath);
    const auto directory = directories_.find(VfsKeyProbe(dir));
    if (directory == directories_.end()) return;
    const auto found = directory->second.find(VfsKeyProbe(entry->name));
    if (found == directory->second.end() || !found->second) return;
    if (!(*found->second == *entry)) return;  // changed here since: the local entry stays
    directory->second.erase(found);

    const std::string mount = mountPoint();
    if (mount.empty() || entry->name.empty()) return;
    // Plain names joined onto the mount point cannot leave it.
    if (!isValidEntryName(entry->name) || !hasValidComponents(dir)) {
        logWarning(LogCategory::Sync)
            << "Folder " << header_.uuid << ": the entry \"" << escapedForLog(entry->name) << "\" in \""
            << escapedForLog(dir)
            << "\" deleted on another computer has no local path here; only the tree changed";
        return;
    }
    const std::filesystem::path local = joinPath(joinPath(mount, dir), entry->name);
    queueOSUpdate(local);
    if (mirrored()) {
        if (const std::shared_ptr<FolderMirror> attached = mirror()) attached->removeLocalCopy(local, entry);
    }
}

// Files a received entry, replacing what has the same name. Names are checked before the tree is
// touched. A child may arrive before its folder, so missing listings are created on the way.
void VirtualFilesystem::insertRemoteEntry(const std::filesystem::path& dirPath, const VFSEntryPtr& entry) {
    std::lock_guard lock(treeLock_);
    const std::string dir = toNarrowString(dirPath);
    if (!isValidEntryName(entry->name) || !hasValidComponents(dir)) {
        logWarning(LogCategory::Sync)
            << "Folder " << header_.uuid << ": an entry written on another computer in \""
            << escapedForLog(dir) << "\" has no usable name; it is not filed";
        return;
    }
    const std::string path = childPath(dir, entry->name);
    // Even an empty directory gets a listing, since renameEntry refuses a destination without one.
    // This comes before the reference to names is taken, as it may grow the table.
    if (entry->type == kDirectoryEntry) directoryFor(VfsKeyProbe(path));
    VFSNameMap& names = directoryFor(VfsKeyProbe(dir));
    // The same name in another case or form goes; the key takes the new spelling.
    if (const auto same = names.find(VfsKeyProbe(entry->name)); same != names.end()) names.erase(same);
    names.emplace(VfsKey(entry->name), entry);

    const std::string mount = mountPoint();
    if (mount.empty()) return;
    const std::filesystem::path local = joinPath(joinPath(mount, dir), entry->name);
    queueOSUpdate(local);
    const std::shared_ptr<FolderMirror> attached = mirrored() ? mirror() : nullptr;
    if (attached) {
        attached->writeRemoteChange(entry, local);
    } else {
        notifyDriveFileModified(mount, path);
    }
}

// Gives an entry another name in the same directory, so its parentUUID stays right. The caller
// picks a free name and records the change.
void VirtualFilesystem::renameAside(const std::string& dir, const VFSEntryPtr& entry, const std::string& name,
                                    bool localCopyFollows) {
    std::lock_guard lock(treeLock_);
    VFSNameMap& names = directoryFor(VfsKeyProbe(dir));
    // The old name is released only if this very entry holds it; another entry filed there stays.
    if (const auto filed = names.find(VfsKeyProbe(entry->name));
        filed != names.end() && filed->second == entry)
        names.erase(filed);
    const std::string before = entry->name;
    entry->name = name;
    names.insert_or_assign(VfsKey(name), entry);
    if (entry->type == kDirectoryEntry) moveDirectoryTree(childPath(dir, before), childPath(dir, name));

    const std::string mount = mountPoint();
    if (mount.empty()) return;
    const std::filesystem::path from = joinPath(joinPath(mount, dir), before);
    const std::filesystem::path to = joinPath(joinPath(mount, dir), name);
    queueOSUpdate(from);
    queueOSUpdate(to);
    const std::shared_ptr<FolderMirror> attached = mirrored() ? mirror() : nullptr;
    if (attached) {
        // When the flag is false, the mirror is not asked to move anything and only the tree and
        // the queued updates reflect the new name.
        if (localCopyFollows) attached->moveLocalCopy(from, to);
    } else {
        notifyDriveFileModified(mount, childPath(dir, name));
    }
}

}  // namespace nimbora
