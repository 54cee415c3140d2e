// The store's folder records and its registry of open trees, and the notifications that follow
// record changes.
#include "core/session/FolderRecords.h"

#include <utility>

#include "core/runtime/Hex.h"
#include "core/runtime/SafeSingleton.h"
#include "core/runtime/Sha256.h"
#include "core/runtime/TimeUtils.h"
#include "core/session/AccountConfigOperations.h"
#include "core/session/ConfigStore.h"
#include "core/session/OpenFilesystem.h"

namespace nimbora {
namespace {

// Every use fetches the singleton again instead of keeping a reference, so the free functions at
// the end of the file and the rest of the process work on the same store.
ConfigStore& store() {
    return *SafeSingleton<ConfigStore>::instance();
}

std::uint64_t correctedNow() {
    return static_cast<std::uint64_t>(currentTimeMillis(true));
}

}  // namespace

// A hash cannot be turned back into a uuid, so finding the folder for an fsid means hashing each
// candidate uuid, as findVirtualFilesystemByFsid does.
std::string folderFsid(std::string_view uuid) {
    return hexEncodeString(sha256Binary(uuid));
}

// Copies the record out under the lock, so the caller may use it afterwards without one. When the
// uuid is unknown, `out` is left as it was. A record marked as removed is still found, so callers
// that care must look at its state.
bool ConfigStore::getFilesystem(const std::string& uuid, FilesystemInfo& out) {
    std::lock_guard records(filesystemsMutex_);
    const auto found = filesystems_.find(uuid);
    if (found == filesystems_.end()) return false;
    out = found->second;
    return true;
}

// A snapshot: the caller can walk or alter it without the lock, and nothing done to it reaches the
// store.
std::map<std::string, FilesystemInfo> ConfigStore::getFilesystems() {
    std::lock_guard records(filesystemsMutex_);
    return filesystems_;
}

namespace {

// Runs `change` on the record of `uuid`, when there is one, under the caller's lock.
template <class Change>
void changeRecord(std::map<std::string, FilesystemInfo>& records, const std::string& uuid, Change change) {
    const auto found = records.find(uuid);
    // An unknown uuid changes nothing and is not reported, so the setters below cannot tell their
    // caller that the folder is gone.
    if (found != records.end()) change(found->second);
}

}  // namespace

// The GUI map shows this path as the folder's mountPoint; see buildMountedFilesystemMap.
void ConfigStore::setFilesystemMountedPath(const std::string& uuid, const std::string& path) {
    std::lock_guard records(filesystemsMutex_);
    changeRecord(filesystems_, uuid, [&](FilesystemInfo& record) { record.mountedPath = path; });
}

// Changes the record alone. No message is sent from here; open trees are announced through
// applyMountPointChange.
void ConfigStore::setFilesystemMountPoint(const std::string& uuid, const std::string& path) {
    std::lock_guard records(filesystemsMutex_);
    changeRecord(filesystems_, uuid, [&](FilesystemInfo& record) { record.mountPoint = path; });
}

void ConfigStore::setFilesystemLocalPath(const std::string& uuid, const std::string& path) {
    std::lock_guard records(filesystemsMutex_);
    changeRecord(filesystems_, uuid, [&](FilesystemInfo& record) { record.localPath = path; });
}

void ConfigStore::setFilesystemDescription(const std::string& uuid, const std::string& text) {
    std::lock_guard records(filesystemsMutex_);
    changeRecord(filesystems_, uuid, [&](FilesystemInfo& record) { record.description = text; });
}

void ConfigStore::touchFilesystem(const std::string& uuid) {
    std::lock_guard records(filesystemsMutex_);
    changeRecord(filesystems_, uuid, [](FilesystemInfo& record) { record.nimboraTime = correctedNow(); });
}

// Both figures change under one lock, so no reader sees a new size beside an old file count.
void ConfigStore::setFilesystemSizes(const std::string& uuid, std::uint64_t totalSize,
                                     std::uint64_t totalFiles) {
    std::lock_guard records(filesystemsMutex_);
    changeRecord(filesystems_, uuid, [&](FilesystemInfo& record) {
        record.totalSize = totalSize;
        record.totalFiles = totalFiles;
    });
}

// Sets the state only: the `removed` flag and nimboraTime stay as they were, unlike in
// removeFilesystem. Code that wants the GUI told uses setFilesystemStateAndNotify.
void ConfigStore::setFilesystemState(const std::string& uuid, FileSystemState state) {
    std::lock_guard records(filesystemsMutex_);
    changeRecord(filesystems_, uuid, [&](FilesystemInfo& record) { record.state = state; });
}

// Adds up mounted folders only. With records of 300 and 200 bytes mounted and one of 500 bytes in
// another state, the result is 500.
std::uint64_t ConfigStore::getTotalFilesystemSize() {
    std::lock_guard records(filesystemsMutex_);
    std::uint64_t total = 0;
    for (const auto& [uuid, record] : filesystems_) {
        if (record.state == FileSystemState_Mounted) total += record.totalSize;
    }
    return total;
}

void ConfigStore::addFilesystem(const FilesystemInfo& record, bool syncNow) {
    bool inserted = false;
    {
        std::lock_guard records(filesystemsMutex_);
        // emplace keeps a record that already has this uuid, even one marked as removed, and then
        // `inserted` is false and no synchronisation follows.
        inserted = filesystems_.emplace(record.uuid, record).second;
    }
    // Runs after filesystemsMutex_ is released. Where both locks are needed, configSyncMutex_
    // comes before filesystemsMutex_, as in removeFilesystem, so configuration work must not start
    // under the records lock.
    if (inserted && syncNow) accountConfig()->syncConfig(nullptr, "", true);
}

// Either erases the record or turns it into a dated marker, drops the folder's entry in the
// account's record store, then does the requested server work with filesystemsMutex_ released.
void ConfigStore::removeFilesystem(const std::string& uuid, bool uploadConfig, bool deleteOnServer) {
    // Declared outside the inner block so that it lasts until the function returns: no other
    // upload can come between the change and the upload that carries it. The mutex is recursive
    // because uploadConfig locks it again on this thread.
    std::unique_lock<std::recursive_mutex> sync;
    if (uploadConfig) sync = std::unique_lock(configSyncMutex_);
    {
        std::lock_guard records(filesystemsMutex_);
        const auto found = filesystems_.find(uuid);
        // An unknown uuid ends the whole call: nothing is uploaded and nothing is deleted on the
        // server.
        if (found == filesystems_.end()) return;
        FilesystemInfo& record = found->second;
        // In these two states the record goes without a trace. In any other state it stays in the
        // map as a removed entry with the time of its removal, and buildMountedFilesystemMap hides
        // it.
        if (record.state == FileSystemState_CloudifyingZededuvi ||
            record.state == FileSystemState_CloudifyingForShareLink) {
            filesystems_.erase(found);
        } else {
            record.nimboraTime = correctedNow();
            record.state = FileSystemState_Removed;
            record.removed = true;
        }
        // This `records` hides the lock guard of the same name; filesystemsMutex_ is still held
        // here. Without an account store there is no entry to drop.
        if (const std::optional<UuidRecordStore> records = accountRecordStore())
            records->removeElkFolder(uuid);
    }
    // The parameter hides the method of the same name, hence `this->`.
    if (uploadConfig) this->uploadConfig();
    if (deleteOnServer) deleteFilesystemOnServer(uuid);
}

std::map<std::string, FilesystemInfo> ConfigStore::getFilesystemsInState(FileSystemState state) {
    std::lock_guard records(filesystemsMutex_);
    std::map<std::string, FilesystemInfo> found;
    for (const auto& [uuid, record] : filesystems_) {
        if (record.state == state) found.emplace(uuid, record);
    }
    return found;
}

// `edit` works on the live map and the lock is held throughout, so several changes appear to other
// threads as one. It must not keep the reference after it returns.
void ConfigStore::editFilesystems(const std::function<void(std::map<std::string, FilesystemInfo>&)>& edit) {
    std::lock_guard records(filesystemsMutex_);
    edit(filesystems_);
}

void ConfigStore::applyMountPointChange(const FilesystemInfo& record) {
    {
        // Looked up without a copy of the tree: the merge calls this under filesystemsMutex_,
        // where a last holder's release, which may wait for the folder's threads, must not happen.
        std::lock_guard open(storeMutex_);
        if (!openFilesystems_.contains(record.uuid)) return;
    }
    // Sent once storeMutex_ is released, so whoever receives the message does not run under it.
    dispatchCoreMessage(CoreMessage::MountPointChanged,
                        {{"uuid", record.uuid}, {"mountPoint", record.mountPoint}});
}

// A tree let go of is released after storeMutex_: the last holder's release ends the tree, which
// may wait for the folder's threads.
void ConfigStore::addVirtualFilesystem(const std::string& uuid, std::shared_ptr<OpenFilesystem> tree) {
    std::lock_guard open(storeMutex_);
    // operator[] makes an empty entry for a new uuid. The swap leaves the replaced tree in the
    // parameter, which is destroyed after the lock guard.
    openFilesystems_[uuid].swap(tree);
}

void ConfigStore::removeVirtualFilesystem(const std::string& uuid) {
    // Declared before the lock guard, so it is destroyed after it: locals go in reverse order.
    // Swapping the two lines would release the tree under storeMutex_.
    std::shared_ptr<OpenFilesystem> removed;
    std::lock_guard open(storeMutex_);
    const auto found = openFilesystems_.find(uuid);
    if (found == openFilesystems_.end()) return;
    removed = std::move(found->second);
    openFilesystems_.erase(found);
}

void ConfigStore::setCloudifyControl(CloudifyControl control) {
    std::lock_guard account(accountMutex_);
    cloudifyControl_ = std::move(control);
}

void ConfigStore::toggleCloudifyPause(const std::string& uuid) {
    runCloudifyControl(uuid, &CloudifyControl::togglePause);
}

void ConfigStore::cancelCloudify(const std::string& uuid) {
    runCloudifyControl(uuid, &CloudifyControl::cancel);
}

// `action` is a pointer to member that picks which of the control's callables to run. Both the
// tree and the callable are copied out under their own locks, and the call is made with neither
// lock held, so the action may itself use the store. A folder that is not open, or an action that
// is not set, is ignored.
void ConfigStore::runCloudifyControl(const std::string& uuid,
                                     CloudifyControl::Action CloudifyControl::*action) {
    const std::shared_ptr<OpenFilesystem> tree = getVirtualFilesystem(uuid);
    if (!tree) return;
    CloudifyControl::Action act;
    {
        std::lock_guard account(accountMutex_);
        act = cloudifyControl_.*action;
    }
    if (act) act(tree);
}

// The returned pointer shares ownership, so the tree outlives a removeVirtualFilesystem that
// happens while the caller uses it.
std::shared_ptr<OpenFilesystem> ConfigStore::getVirtualFilesystem(const std::string& uuid) {
    std::lock_guard open(storeMutex_);
    const auto found = openFilesystems_.find(uuid);
    return found == openFilesystems_.end() ? nullptr : found->second;
}

std::shared_ptr<OpenFilesystem> ConfigStore::findVirtualFilesystemByFsid(const std::string& fsid,
                                                                         std::string& uuid) {
    std::lock_guard open(storeMutex_);
    // Hashes every open uuid until one matches, so the cost grows with the number of open folders.
    // `uuid` is written only on a match.
    for (const auto& [treeUuid, tree] : openFilesystems_) {
        if (folderFsid(treeUuid) == fsid) {
            uuid = treeUuid;
            return tree;
        }
    }
    return nullptr;
}

std::vector<std::shared_ptr<OpenFilesystem>> ConfigStore::findVirtualFilesystems(
    const std::function<bool(const OpenFilesystem&)>& matches) {
    // Declared before the lock guard so that, if `matches` throws, the references gathered so far
    // are released after storeMutex_.
    std::vector<std::shared_ptr<OpenFilesystem>> found;
    std::lock_guard open(storeMutex_);
    for (const auto& [uuid, tree] : openFilesystems_) {
        // `matches` runs under storeMutex_, so it must not wait for a folder's threads; reading
        // mountPoint is fine, since that takes only the tree's own small lock.
        if (tree && matches(*tree)) found.push_back(tree);
    }
    return found;
}

bool ConfigStore::isPathMounted(const std::string& path) {
    std::lock_guard open(storeMutex_);
    for (const auto& [uuid, tree] : openFilesystems_) {
        // Compares the exact text: "/mnt/a/" does not match a tree at "/mnt/a", and neither does a
        // path inside it.
        if (tree && tree->mountPoint() == path) return true;
    }
    return false;
}

void ConfigStore::resetFoldersForTesting() {
    // Takes over the trees and is destroyed after both guards, so no tree ends under a lock. The
    // records lock comes before storeMutex_, the same order as when the merge calls
    // applyMountPointChange.
    std::map<std::string, std::shared_ptr<OpenFilesystem>> trees;
    std::lock_guard records(filesystemsMutex_);
    std::lock_guard open(storeMutex_);
    filesystems_.clear();
    trees.swap(openFilesystems_);
}

MountedFilesystemMap buildMountedFilesystemMap() {
    MountedFilesystemMap shown;
    // The loop keeps the returned copy alive, so changing and moving its records leaves the store
    // untouched.
    for (auto& [uuid, record] : store().getFilesystems()) {
        // Both tests are needed, because setFilesystemState can set the state without the flag.
        if (record.state == FileSystemState_Removed || record.removed) continue;
        record.mountPoint = record.mountedPath;
        shown.emplace(uuid, std::move(record));
    }
    return shown;
}

void notifyMountedFilesystemsChanged() {
    dispatchCoreMessage(CoreMessage::FilesystemListChanged, {});
}

void setFilesystemStateAndNotify(const std::string& uuid, FileSystemState state) {
    // The setter has released filesystemsMutex_ by the time the message goes out, so a callback
    // can read the records and finds the new state. The message is sent even when the uuid was
    // unknown.
    store().setFilesystemState(uuid, state);
    notifyCoreMessage(CoreMessage::FilesystemListChanged, "");
}

void removeFilesystemRecord(const std::string& uuid, bool uploadConfig) {
    store().removeFilesystem(uuid, uploadConfig, false);
    notifyCoreMessage(CoreMessage::FilesystemListChanged, "");
}

void updateFilesystemRecord(const FilesystemInfo& record) {
    // When a record with this uuid already exists it is kept unchanged, yet the message still goes
    // out.
    store().addFilesystem(record, false);
    notifyCoreMessage(CoreMessage::FilesystemListChanged, "");
}

}  // namespace nimbora
