// A folder's life in the configuration store: registered when a cloudify job made it, unmounted,
// and forgotten when the job gives it up.
#include <exception>
#include <string>
#include <string_view>

#include "core/runtime/FilesystemInfo.h"
#include "core/runtime/Log.h"
#include "core/runtime/SafeSingleton.h"
#include "core/runtime/UuidGenerator.h"
#include "core/session/ConfigStore.h"
#include "core/session/FolderRecords.h"
#include "core/vfs/DriveHooks.h"
#include "core/vfs/PathParts.h"
#include "core/vfs/VirtualFilesystem.h"

namespace nimbora {
namespace {

constexpr int kRegistrationAttempts = 5;

ConfigStore& store() {
    return *SafeSingleton<ConfigStore>::instance();
}

}  // namespace

bool VirtualFilesystem::registerFolder(const VirtualFilesystemPtr& self) {
    FilesystemInfo record = newFilesystemInfo();
    {
        std::lock_guard lock(treeLock_);
        record.uuid = header_.uuid;
        record.ownerUUID = header_.ownerUUID;
        record.totalSize = header_.totalSize;
        record.manifestBlockId = header_.manifestBlockId;
        record.manifestKey = header_.manifestKey;
        record.folderType = header_.folderType;
        record.originUUID = header_.originUUID;
    }
    record.mountPoint = localPath();
    record.mountedPath = mountPoint();
    record.active = true;
    record.description = lastPathComponent(record.mountPoint);

    bool registered = false;
    int refusals = 0;
    for (int attempt = 1; attempt <= kRegistrationAttempts && !registered; ++attempt) {
        switch (store().offerFilesystemHash(record.uuid)) {
            case HashRegistration::kRegistered:
                registered = true;
                break;
            case HashRegistration::kRefused:
                // Someone else's name: the next offer is a fresh one.
                ++refusals;
                if (attempt < kRegistrationAttempts) {
                    record.uuid = generateUuidString();
                    std::lock_guard lock(treeLock_);
                    header_.uuid = record.uuid;
                }
                break;
            case HashRegistration::kNoAnswer:
                // Nothing is known of this name; the server answers its owner "OK" again.
                break;
        }
    }
    if (!registered) {
        logError(LogCategory::Drive) << "The folder made from \"" << record.mountPoint
                                     << "\" could not be registered with the server (" << refusals << " of "
                                     << kRegistrationAttempts << " names refused, the others unanswered)";
        return false;
    }
    updateFilesystemRecord(record);
    store().addVirtualFilesystem(record.uuid, self);
    return true;
}

bool VirtualFilesystem::beginPresenting() {
    std::lock_guard lock(presentingMutex_);
    if (stopFlag_->load()) return false;
    presenting_ = true;
    return true;
}

void VirtualFilesystem::endPresenting() {
    {
        std::lock_guard lock(presentingMutex_);
        if (!presenting_) return;
        presenting_ = false;
    }
    presentingEnded_.notify_all();
}

bool VirtualFilesystem::presenting() {
    std::lock_guard lock(presentingMutex_);
    return presenting_;
}

bool VirtualFilesystem::unmount(bool force) {
    stopFlag_->store(true);
    {
        // A mount that has not begun presenting the folder sees the flag and gives up; one that
        // has is waited for, so that its drive or mirror is there to end.
        std::unique_lock lock(presentingMutex_);
        presentingEnded_.wait(lock, [this] { return !presenting_; });
    }
    bool unmounted = true;
    const std::string mount = mountPoint();
    if (mirrored()) {
        if (const std::shared_ptr<FolderMirror> attached = mirror()) {
            attached->stop();
            setMirror(nullptr);
        }
        // The mirror's last changes may not be in a manifest yet: the folder log keeps them for
        // the next mount, as a drive's end does, so that its start-up scan does not take the
        // files they brought for files deleted in the cloud. A stop goes on whatever happens.
        try {
            saveLocalManifest({});
        } catch (const std::exception& error) {
            logError(LogCategory::Drive) << "Folder " << folderUuid()
                                         << ": its manifest could not be kept at its stop: " << error.what();
        }
    } else if (mounted() && !mount.empty()) {
        const int code = unmountVirtualDrive(mount, force);
        unmounted = code == 0;
        if (!unmounted)
            logError(LogCategory::Drive)
                << "The drive at \"" << mount << "\" refused to unmount (" << code << ")";
    }
    if (!unmounted) return false;
    const std::string uuid = folderUuid();
    store().removeVirtualFilesystem(uuid);
    setFilesystemStateAndNotify(uuid, FileSystemState_NotMounted);
    return true;
}

void VirtualFilesystem::forgetFolder() {
    const std::string uuid = folderUuid();
    store().removeVirtualFilesystem(uuid);
    removeFilesystemRecord(uuid, true);
}

}  // namespace nimbora
