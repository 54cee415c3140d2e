/*
 * Sets up an in-memory folder and guards its shared fields. Construction fills the header,
 * registers the cloudify state and ties the change tracker to this object. Afterwards small
 * accessors copy values in or out under the lock that owns them: the tree lock for the header and
 * directory table, separate ones for the paths with the mirror and for the open files. Changes go
 * on from here to others: entries to the tracker, moves to the mirror, and the folder's uuid to
 * the queue of the sending workers.
 */
#include "core/vfs/VirtualFilesystem.h"

#include <google/protobuf/stubs/common.h>

#include <chrono>
#include <utility>

#include "core/blockstore/FolderJournal.h"
#include "core/runtime/CoreThreadGroups.h"
#include "core/runtime/GlobalShutdownRegistry.h"
#include "core/runtime/SafeSingleton.h"
#include "core/runtime/UuidGenerator.h"
#include "core/session/MachineID.h"
#include "core/vfs/PathParts.h"

namespace nimbora {

// The flag is allocated before the body runs because initialize() stores through the pointer.
// Holders of stopFlag() share this one atomic, so a later store reaches them all.
VirtualFilesystem::VirtualFilesystem() : stopFlag_(std::make_shared<std::atomic<bool>>(false)) {
    initialize();
}

void VirtualFilesystem::initialize() {
    // The generated message code this folder's manifests go through needs a library at least as
    // new as the one it was generated for; an older one ends the program here.
    GOOGLE_PROTOBUF_VERIFY_VERSION;

    header_.totalSize = 0;
    header_.totalFiles = 0;
    header_.version = 1;
    // The header keeps 32-bit seconds, so the count is narrowed here; unsigned, it holds up to
    // 4294967295, early in 2106.
    const auto now = static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    header_.createdttm = now;
    header_.modifieddttm = now;
    header_.uuid = generateUuidString();
    cloudifyStateRegistration_ = std::make_shared<CloudifyStateRegistration>(
        SafeSingleton<GlobalShutdownRegistry>::instance(),
        std::make_shared<CurrentCloudifyState>(CurrentCloudifyState::Created));
    header_.selectedVersion = -1;
    header_.folderType = 0;
    mounted_.store(false);
    header_.manifestBlockId.clear();
    header_.manifestKey.clear();
    header_.originUUID = currentMachineId();
    uuidSync_.setOwner(this);
    mirror_.reset();
    mirrored_.store(false);
    stopFlag_->store(false);
}

VirtualFilesystem::~VirtualFilesystem() {
    // mirror() returns its own reference and has released pathsMutex_ by then, so stop() runs
    // without that lock.
    if (const std::shared_ptr<FolderMirror> attached = mirror()) attached->stop();
}

std::string VirtualFilesystem::folderUuid() const {
    std::lock_guard lock(treeLock_);
    return header_.uuid;
}

std::string VirtualFilesystem::mountPoint() const {
    std::lock_guard lock(pathsMutex_);
    return mountPoint_;
}

void VirtualFilesystem::setMountPoint(std::string path) {
    std::lock_guard lock(pathsMutex_);
    mountPoint_ = std::move(path);
}

std::string VirtualFilesystem::localPath() const {
    std::lock_guard lock(pathsMutex_);
    return localPath_;
}

void VirtualFilesystem::setLocalPath(std::string path) {
    std::lock_guard lock(pathsMutex_);
    localPath_ = std::move(path);
}

std::shared_ptr<FolderMirror> VirtualFilesystem::mirror() const {
    std::lock_guard lock(pathsMutex_);
    return mirror_;
}

void VirtualFilesystem::setMirror(std::shared_ptr<FolderMirror> mirror) {
    std::lock_guard lock(pathsMutex_);
    mirror_ = std::move(mirror);
}

OpenFileHandle VirtualFilesystem::addOpenContext(std::shared_ptr<VFSEntryContext> context) {
    std::lock_guard lock(openContextsLock_);
    // Incremented before use, so the first handle is 1. Removal never lowers the counter: after 1
    // and 2 are removed, the next file gets 3.
    const OpenFileHandle handle = ++lastOpenHandle_;
    openContexts_[handle] = std::move(context);
    return handle;
}

// The caller shares ownership, so a context found here stays alive even if another thread removes
// its handle meanwhile.
std::shared_ptr<VFSEntryContext> VirtualFilesystem::findOpenContext(OpenFileHandle handle) const {
    std::lock_guard lock(openContextsLock_);
    const auto found = openContexts_.find(handle);
    return found == openContexts_.end() ? nullptr : found->second;
}

void VirtualFilesystem::removeOpenContext(OpenFileHandle handle) {
    std::lock_guard lock(openContextsLock_);
    openContexts_.erase(handle);
}

std::shared_ptr<CloudifyStateRegistration> VirtualFilesystem::getCloudifyStateRegistration() const {
    return cloudifyStateRegistration_;
}

std::int32_t VirtualFilesystem::getCloudifyState() const {
    return cloudifyStateRegistration_->get()->get();
}

void VirtualFilesystem::setCloudifyState(std::int32_t state) {
    cloudifyStateRegistration_->get()->set(state);
}

// Only the table is emptied; the header and open files stay. The lock is recursive, so a caller
// already holding treeLock() may call this.
void VirtualFilesystem::clear() {
    std::lock_guard lock(treeLock_);
    directories_.clear();
}

void VirtualFilesystem::splitPath(std::string_view path, std::string& dir, std::string& name) {
    const PathParts parts(path);
    dir = parts.dir();
    name = parts.name();
}

void VirtualFilesystem::markEntryChanged(const VFSEntryPtr& entry, const std::string& reason) {
    uuidSync_.recordChange(entry, reason);
}

void VirtualFilesystem::markEntryRemoved(const VFSEntryPtr& entry, const std::string& /*reason*/) {
    uuidSync_.touchEntry(entry);
}

void VirtualFilesystem::notifyMirror(const std::string& path) {
    // The atomic flag spares unmirrored folders the lock. It is set apart from the pointer, so the
    // pointer is still tested.
    if (!mirrored()) return;
    if (const std::shared_ptr<FolderMirror> attached = mirror()) attached->requestMove(path);
}

void VirtualFilesystem::setCommitNote(std::string note) {
    std::lock_guard lock(treeLock_);
    header_.commitNote = std::move(note);
}

void VirtualFilesystem::scheduleUuidSync() {
    // The queue gets its own copy of the uuid, and folderUuid() gives up its hold of treeLock()
    // before the push.
    UUIDSyncThread_ThreadGroup::queue()->push(std::make_shared<std::string>(folderUuid()));
}

}  // namespace nimbora
