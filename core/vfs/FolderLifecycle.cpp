// A folder's life in the configuration store: registered when a cloudify job made it, unmounted,
// and forgotten when the job gives it up.
#include <algorithm>
#include <string>
#include <string_view>

#include "core/runtime/FilesystemInfo.h"
#include "core/runtime/Log.h"
#include "core/runtime/SafeSingleton.h"
#include "core/runtime/UuidGenerator.h"
#include "core/session/ConfigStore.h"
#include "core/session/FolderRecords.h"
#include "core/vfs/DriveHooks.h"
#include "core/vfs/VirtualFilesystem.h"

namespace nimbora {
namespace {

constexpr int kRegistrationAttempts = 5;

ConfigStore& store() {
    return *SafeSingleton<ConfigStore>::instance();
}

// The last non-empty "/"-separated piece of `path`; a path without "/" whole.
std::string descriptionOf(std::string_view path) {
    std::string_view last;
    for (std::size_t start = 0; start <= path.size();) {
        const std::size_t slash = std::min(path.find('/', start), path.size());
        if (slash > start) last = path.substr(start, slash - start);
        start = slash + 1;
    }
    return std::string(last);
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
    record.description = descriptionOf(record.mountPoint);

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
        logError() << "The folder made from \"" << record.mountPoint
                   << "\" could not be registered with the server (" << refusals << " of "
                   << kRegistrationAttempts << " names refused, the others unanswered)";
        return false;
    }
    updateFilesystemRecord(record);
    store().addVirtualFilesystem(record.uuid, self);
    return true;
}

bool VirtualFilesystem::unmount(bool force) {
    stopFlag_->store(true);
    bool unmounted = true;
    const std::string mount = mountPoint();
    if (mirrored()) {
        if (const std::shared_ptr<FolderMirror> attached = mirror()) {
            attached->stop();
            setMirror(nullptr);
        }
    } else if (mounted() && !mount.empty()) {
        const int code = unmountVirtualDrive(mount, force);
        unmounted = code == 0;
        if (!unmounted) logError() << "The drive at \"" << mount << "\" refused to unmount (" << code << ")";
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
