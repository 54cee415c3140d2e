/*
 * Sets up a drive over a virtual folder, forwards the kit's events to the object's handlers and
 * takes the drive down again. The constructor prepares the mount folder and binds the events,
 * mountDrive() then brings the drive up, and waitForUnmount() blocks until an unmount is signalled
 * or the core shuts down. The unmount event and the waiting thread share a counter, so an unmount
 * that comes before the wait is not lost. Destruction removes the kit's storage first and restores
 * the mount folder after that.
 */
#include "core/drive/WinCBFS.h"

#include <chrono>
#include <exception>
#include <mutex>
#include <utility>

#include "core/runtime/GlobalShutdownRegistry.h"
#include "core/runtime/PathText.h"
#include "core/runtime/SafeSingleton.h"
#include "core/session/ConfigStore.h"
#include "core/vfs/VirtualFilesystem.h"
#include "platform/fskit/ECBFSError.h"

namespace nimbora {
namespace {

// The longest a waiting thread takes to look at the shutdown state again: its wait condition tests
// the unmount signals alone, so a shutdown by itself does not end the wait.
constexpr auto kShutdownPoll = std::chrono::milliseconds(100);

// The cast is unchecked: it holds because bindEvents() sets these handlers on a WinCBFS, which is
// then the sender. Binding them on another kit object would break it.
WinCBFS& eventTarget(fskit::KitFileSystem* sender) {
    return *static_cast<WinCBFS*>(sender);
}

}  // namespace

// `folder` must not be null. Building mountFolder_ already changes the disk: it may move a user's
// folder aside and creates the empty one. sealer_ reads folder_, so folder_ has to be initialized
// before it.
WinCBFS::WinCBFS(std::string displayName, const std::string& mountPoint,
                 std::shared_ptr<VirtualFilesystem> folder)
    : displayName_(std::move(displayName)),
      folder_(std::move(folder)),
      mountFolder_(toWidePath(mountPoint)),
      sealer_(folder_->treeLock()) {
    // The settled path, not the requested one, goes to the folder and the configuration store,
    // since the mount folder may have been renamed or relocated.
    const std::string mounted = toNarrowString(mountFolder_.path());
    folder_->setMountPoint(mounted);
    SafeSingleton<ConfigStore>::instance()->setFilesystemMountedPath(folder_->folderUuid(), mounted);
    {
        // The header belongs to the tree, so its size is read under the tree lock; the atomic can
        // be read later without it.
        std::lock_guard lock(folder_->treeLock());
        usedBytes_.store(folder_->header().totalSize);
    }
    bindEvents();
}

// The storage goes before the members do: mountFolder_'s destructor then removes the empty folder
// and moves the user's folder back, which cannot work while the drive still covers it.
WinCBFS::~WinCBFS() {
    deleteStorage();
    std::lock_guard lock(enumerationsLock_);
    enumerations_.clear();
}

// The lambdas capture nothing and find their object through `sender`. They catch nothing either,
// so an exception thrown by a handler passes through to the kit. Must run before mountDrive(), as
// events can arrive from the mount on.
void WinCBFS::bindEvents() {
    using fskit::FileTime;
    using fskit::KitFileObject;
    using fskit::KitFileSystem;
    using fskit::KitHandle;
    OnMount = [](KitFileSystem* sender) { eventTarget(sender).MountEvent(); };
    OnUnmount = [](KitFileSystem* sender) { eventTarget(sender).UnmountEvent(); };
    OnGetVolumeSize = [](KitFileSystem* sender, std::uint64_t& total, std::uint64_t& free) {
        eventTarget(sender).GetVolumeSizeEvent(total, free);
    };
    OnGetVolumeLabel = [](KitFileSystem* sender, wchar_t* label) {
        eventTarget(sender).GetVolumeLabelEvent(label);
    };
    OnSetVolumeLabel = [](KitFileSystem* sender, const std::wstring& label) {
        eventTarget(sender).SetVolumeLabelEvent(label);
    };
    OnGetVolumeId = [](KitFileSystem* sender, std::uint32_t& id) {
        eventTarget(sender).GetVolumeIdEvent(id);
    };
    // Create and open take the context by reference, so the handler can store its handle there;
    // close, read, write and the size changes get a context by value.
    OnCreateFile = [](KitFileSystem* sender, const std::wstring& name, std::uint32_t access,
                      std::uint32_t attributes, std::uint32_t share, KitHandle& context) {
        eventTarget(sender).CreateFileEvent(name, access, attributes, share, context);
    };
    OnOpenFile = [](KitFileSystem* sender, const std::wstring& name, std::uint32_t access,
                    std::uint32_t share,
                    KitHandle& context) { eventTarget(sender).OpenFileEvent(name, access, share, context); };
    OnCloseFile = [](KitFileSystem* sender, KitFileObject& file, KitHandle context) {
        eventTarget(sender).CloseFileEvent(file, context);
    };
    OnGetFileInfo = [](KitFileSystem* sender, const std::wstring& name, bool& exists, FileTime& creation,
                       FileTime& access, FileTime& write, std::uint64_t& endOfFile, std::uint64_t& allocation,
                       std::uint64_t& fileId, std::uint32_t& attributes, std::uint32_t& mode,
                       std::uint32_t& links, FileTime& change) {
        eventTarget(sender).GetFileInfoEvent(name, exists, creation, access, write, endOfFile, allocation,
                                             fileId, attributes, mode, links, change);
    };
    OnEnumerateDirectory = [](KitFileSystem* sender, KitFileObject& directory, KitHandle& handle,
                              const std::wstring* mask, std::uint32_t index, bool restart, bool& found,
                              wchar_t* name, std::uint32_t& nameLength, std::uint32_t& mode,
                              std::uint32_t& links, FileTime& creation, FileTime& access, FileTime& write,
                              std::uint64_t& endOfFile, std::uint64_t& allocation, std::uint64_t& fileId,
                              std::uint32_t& attributes) {
        eventTarget(sender).EnumerateDirectoryEvent(directory, handle, mask, index, restart, found, name,
                                                    nameLength, mode, links, creation, access, write,
                                                    endOfFile, allocation, fileId, attributes);
    };
    OnCloseEnumeration = [](KitFileSystem* sender, KitFileObject& directory, KitHandle handle) {
        eventTarget(sender).CloseEnumerationEvent(directory, handle);
    };
    OnSetAllocationSize = [](KitFileSystem* sender, KitFileObject& file, KitHandle context,
                             std::uint64_t size) {
        eventTarget(sender).SetAllocationSizeEvent(file, context, size);
    };
    OnSetEndOfFile = [](KitFileSystem* sender, KitFileObject& file, KitHandle context, std::uint64_t size) {
        eventTarget(sender).SetEndOfFileEvent(file, context, size);
    };
    // The three times are pointers handed on untested, so a null one is the handler's to deal
    // with.
    OnSetFileAttributes = [](KitFileSystem* sender, KitFileObject& file, KitHandle context,
                             const FileTime* creation, const FileTime* access, const FileTime* write,
                             std::uint32_t attributes) {
        eventTarget(sender).SetFileAttributesEvent(file, context, creation, access, write, attributes);
    };
    OnCanFileBeDeleted = [](KitFileSystem* sender, KitFileObject& file, bool& allowed) {
        eventTarget(sender).CanFileBeDeletedEvent(file, allowed);
    };
    OnDeleteFile = [](KitFileSystem* sender, KitFileObject& file) {
        eventTarget(sender).DeleteFileEvent(file);
    };
    OnRenameOrMoveFile = [](KitFileSystem* sender, KitFileObject& file, const std::wstring& newName) {
        eventTarget(sender).RenameOrMoveFileEvent(file, newName);
    };
    OnReadFile = [](KitFileSystem* sender, KitFileObject& file, KitHandle context, std::int64_t position,
                    void* buffer, std::uint32_t size, std::uint32_t& done) {
        eventTarget(sender).ReadFileEvent(file, context, position, buffer, size, done);
    };
    OnWriteFile = [](KitFileSystem* sender, KitFileObject& file, KitHandle context, std::int64_t position,
                     const void* buffer, std::uint32_t size, std::uint32_t& done) {
        eventTarget(sender).WriteFileEvent(file, context, position, buffer, size, done);
    };
    OnIsDirectoryEmpty = [](KitFileSystem* sender, const std::wstring& name, bool& empty) {
        eventTarget(sender).IsDirectoryEmptyEvent(name, empty);
    };
    OnFlushFile = [](KitFileSystem* sender, KitFileObject* file) {
        eventTarget(sender).FlushFileEvent(file);
    };
    OnSyncFile = [](KitFileSystem* sender, KitFileObject* file) { eventTarget(sender).SyncFileEvent(file); };
    OnSyncDirectory = [](KitFileSystem* sender, const std::wstring& name) {
        eventTarget(sender).SyncDirectoryEvent(name);
    };
    OnCleanup = [](KitFileSystem*) {};
}

// Needs the events bound. A kit error on the way is not caught here and leaves the earlier steps
// in place; deleteStorage() takes them down when the object is destroyed.
void WinCBFS::mountDrive(bool backupFolder) {
    setWorkerThreadCount(kWorkerThreads);
    // A backup folder's drive is presented as a read-only device; this is set before the storage
    // is created.
    if (backupFolder) setStorageCharacteristics(fskit::kReadOnlyDevice);
    createStorage();
    addMountingPoint(mountFolder_.path(), kMountingPointFlags);
    mountMedia(kRequestTimeoutMs);
    setFileSystemName(L"Nimbora");
}

// Works as a counting semaphore: each return through a signal uses up one, so a count of 1 raised
// before the call makes it return at once and leaves 0.
void WinCBFS::waitForUnmount() {
    for (;;) {
        std::int32_t signals = unmountSignals_.load();
        while (signals > 0) {
            // A failed exchange reloads `signals`, so the loop tries again with the current count
            // and leaves once it is 0. The count thus never drops below zero, even with several
            // waiters.
            if (unmountSignals_.compare_exchange_weak(signals, signals - 1)) return;
        }
        // Looked at only when no signal is pending. The drive is then unmounted from here, and the
        // call returns without waiting for the signal that the unmount event may raise.
        if (isShuttingDown()) {
            unmountMedia(true);
            return;
        }
        std::unique_lock lock(signalMutex_);
        signalled_.wait_for(lock, kShutdownPoll, [this] { return unmountSignals_.load() > 0; });
    }
}

// Can be called in any state, also after a mount that failed halfway. Each step has its own try
// block, so a kit error in one does not keep the next from running.
void WinCBFS::deleteStorage() noexcept {
    try {
        // From the last index down, with three points 2, 1, 0, so that a removal cannot shift an
        // index still to come.
        for (std::uint32_t index = mountingPointCount(); index > 0; --index) deleteMountingPoint(index - 1);
    } catch (const std::exception&) {
    }
    try {
        // Qualified, because the plain name finds this class's own function, which takes no
        // argument.
        if (storageExists()) KitFileSystem::deleteStorage(false);
    } catch (const std::exception&) {
    }
    try {
        // A second try with the other flag value, made only when the storage is still there after
        // the first.
        if (storageExists()) KitFileSystem::deleteStorage(true);
    } catch (const std::exception&) {
    }
}

void WinCBFS::MountEvent() {}

void WinCBFS::UnmountEvent() {
    {
        // The count changes under the mutex although it is atomic: otherwise a waiter that has
        // just tested it could miss the wake-up and sleep out the whole poll interval.
        std::lock_guard lock(signalMutex_);
        unmountSignals_.fetch_add(1);
    }
    signalled_.notify_all();
}

}  // namespace nimbora
