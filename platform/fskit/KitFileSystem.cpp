/*
 * Holds the storage's settings and mounting point, and creates, replaces and releases the media
 * that serves them. Calls go in the order createStorage, addMountingPoint, mountMedia;
 * deleteStorage undoes all three. operationsMutex_ guards the settings and lets one mount or
 * unmount run at a time, while mediaMutex_ guards the media_ pointer and is taken second where
 * both are held. Media queries and change notices copy that pointer through currentMedia, so they
 * do not wait for a mount in progress.
 */
#include "platform/fskit/KitFileSystem.h"

#include <utility>

#include "platform/fskit/DirectMedia.h"
#include "platform/fskit/ECBFSError.h"
#include "platform/fskit/FuseMedia.h"
#include "platform/fskit/KitLog.h"
#include "platform/fskit/KitText.h"

namespace nimbora::fskit {

KitFileSystem::KitFileSystem() = default;

KitFileSystem::~KitFileSystem() {
    // Destructors are noexcept by default, so an exception leaving this one would end the process.
    // The media was handed this object, so it is released here, while the members still exist.
    try {
        if (storageExists()) deleteStorage(true);
    } catch (const std::exception& error) {
        kitLog(std::string("deleting the storage failed: ") + error.what());
    }
}

void KitFileSystem::setWorkerThreadCount(std::uint32_t count) {
    if (count == 0) throw ECBFSError(kErrorInvalidParameter, L"At least one worker thread is needed");
    std::lock_guard lock(operationsMutex_);
    workerThreads_ = count;
}

std::uint32_t KitFileSystem::workerThreadCount() const {
    std::lock_guard lock(operationsMutex_);
    return workerThreads_;
}

// Stored as given; mountMedia reads the value when it builds the settings, so a change made while
// mounted waits for the next mount.
void KitFileSystem::setStorageCharacteristics(std::uint32_t characteristics) {
    std::lock_guard lock(operationsMutex_);
    characteristics_ = characteristics;
}

std::uint32_t KitFileSystem::storageCharacteristics() const {
    std::lock_guard lock(operationsMutex_);
    return characteristics_;
}

void KitFileSystem::setFileSystemName(const std::wstring& name) {
    if (name.empty() || !encodeUtf8(name))
        throw ECBFSError(kErrorInvalidParameter, L"Invalid file-system name");
    std::lock_guard lock(operationsMutex_);
    fileSystemName_ = name;
}

std::wstring KitFileSystem::fileSystemName() const {
    std::lock_guard lock(operationsMutex_);
    return fileSystemName_;
}

void KitFileSystem::setMediaKind(MediaKind kind) {
    std::lock_guard lock(operationsMutex_);
    mediaKind_ = kind;
}

MediaKind KitFileSystem::mediaKind() const {
    std::lock_guard lock(operationsMutex_);
    return mediaKind_;
}

void KitFileSystem::createStorage() {
    std::lock_guard lock(operationsMutex_);
    if (storage_) throw ECBFSError(kErrorAlreadyExists, L"The storage exists already");
    storage_ = true;
}

bool KitFileSystem::storageExists() const {
    std::lock_guard lock(operationsMutex_);
    return storage_;
}

// Returns a shared copy, so the media stays alive for the caller even if another thread replaces
// media_ meanwhile.
std::shared_ptr<KitMedia> KitFileSystem::currentMedia() const {
    std::lock_guard lock(mediaMutex_);
    return media_;
}

// operationsMutex_ must be held. The media stays in media_ after it ends, until mountMedia
// replaces it or deleteStorage takes it out.
void KitFileSystem::unmountLocked(bool force) {
    if (const auto media = currentMedia()) media->unmount(force);
}

void KitFileSystem::deleteStorage(bool force) {
    std::shared_ptr<KitMedia> media;
    {
        std::lock_guard lock(operationsMutex_);
        if (!storage_) throw ECBFSError(kErrorNotReady, L"There is no storage");
        // Comes before any change: if it throws, the storage, its mounting point and media_ are
        // still as they were.
        unmountLocked(force);
        {
            std::lock_guard mediaLock(mediaMutex_);
            media = std::move(media_);
        }
        storage_ = false;
        mountingPoints_.clear();
    }
    media.reset();  // joins the media's threads, outside the locks
}

void KitFileSystem::addMountingPoint(const std::filesystem::path& folder, std::uint32_t flags) {
    std::lock_guard lock(operationsMutex_);
    if (!storage_) throw ECBFSError(kErrorNotReady, L"There is no storage");
    // There is one mounting point at most, so 0 is the only index the methods below can accept.
    if (!mountingPoints_.empty())
        throw ECBFSError(kErrorAlreadyExists, L"The storage has a mounting point already");
    if (folder.empty()) throw ECBFSError(kErrorInvalidParameter, L"The mounting point is empty");
    mountingPoints_.push_back(MountingPoint{folder, flags});
}

std::uint32_t KitFileSystem::mountingPointCount() const {
    std::lock_guard lock(operationsMutex_);
    return static_cast<std::uint32_t>(mountingPoints_.size());
}

std::filesystem::path KitFileSystem::mountingPoint(std::uint32_t index) const {
    std::lock_guard lock(operationsMutex_);
    if (index >= mountingPoints_.size()) throw ECBFSError(kErrorInvalidParameter, L"No such mounting point");
    return mountingPoints_[index].folder;
}

std::uint32_t KitFileSystem::mountingPointFlags(std::uint32_t index) const {
    std::lock_guard lock(operationsMutex_);
    if (index >= mountingPoints_.size()) throw ECBFSError(kErrorInvalidParameter, L"No such mounting point");
    return mountingPoints_[index].flags;
}

void KitFileSystem::deleteMountingPoint(std::uint32_t index) {
    std::lock_guard lock(operationsMutex_);
    if (index >= mountingPoints_.size()) throw ECBFSError(kErrorInvalidParameter, L"No such mounting point");
    // Forced, and done before the entry is erased, so a failed unmount leaves the mounting point
    // listed.
    unmountLocked(true);
    mountingPoints_.erase(mountingPoints_.begin() + index);
}

void KitFileSystem::mountMedia(std::uint32_t requestTimeoutMs) {
    // Both are declared outside the block to outlive its lock. If mount() throws, unwinding
    // releases operationsMutex_ first and lets go of the new media after that.
    std::shared_ptr<KitMedia> previous;
    std::shared_ptr<KitMedia> media;
    {
        std::lock_guard lock(operationsMutex_);
        if (!storage_) throw ECBFSError(kErrorNotReady, L"There is no storage");
        if (mountingPoints_.empty())
            throw ECBFSError(kErrorInvalidParameter, L"The storage has no mounting point");
        // An ended media may still be in media_; it does not stand in the way and is replaced
        // below.
        if (const auto current = currentMedia(); current && current->mounted()) {
            throw ECBFSError(kErrorAlreadyExists, L"The media is mounted already");
        }
        if (const char* missing = firstMissingEvent()) {
            throw ECBFSError(kErrorInvalidParameter,
                             L"The event " + decodeUtf8(missing).value_or(L"") + L" has no handler");
        }
        MediaSettings settings;
        settings.mountPoint = mountingPoints_.front().folder;
        settings.fileSystemName = encodeUtf8Lossy(fileSystemName_);
        settings.workerThreads = workerThreads_;
        settings.readOnly = (characteristics_ & kReadOnlyDevice) != 0;
        settings.requestTimeout = std::chrono::milliseconds(requestTimeoutMs);
        const KitEventSlots& events = *this;
        if (mediaKind_ == MediaKind::Direct) {
            media = std::make_shared<DirectMedia>(this, events, settings);
        } else {
            media = std::make_shared<FuseMedia>(this, events, settings);
        }
        {
            // The new media is published before mount() runs, so calls that go through
            // currentMedia can already find it during the mount.
            std::lock_guard mediaLock(mediaMutex_);
            previous = std::exchange(media_, media);
        }
        try {
            media->mount();
        } catch (...) {
            std::lock_guard mediaLock(mediaMutex_);
            // The local `media` still holds the object, so this clears the pointer without
            // destroying the media under the locks.
            media_.reset();
            throw;
        }
    }
    previous.reset();  // an earlier, ended media: joined outside the locks
}

void KitFileSystem::unmountMedia(bool force) {
    std::lock_guard lock(operationsMutex_);
    unmountLocked(force);
}

bool KitFileSystem::mediaMounted() const {
    const auto media = currentMedia();
    return media && media->mounted();
}

void KitFileSystem::notifyDirectoryChange(const std::wstring& path, std::uint32_t action, bool wait) {
    if (action != kNotifyAdded && action != kNotifyRemoved && action != kNotifyModified) {
        throw ECBFSError(kErrorInvalidParameter, L"Unknown change action " + std::to_wstring(action));
    }
    std::vector<std::string> names;
    std::size_t start = 0;
    // Runs one step past the end so that the last name is stored too. For "/a/b", i = 0 stores
    // nothing, i = 2 stores a, and i = 4, the end, stores b. Leading, doubled and trailing
    // separators add no names, and an empty path or "/" gives an empty list.
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i < path.size() && path[i] != L'/' && path[i] != L'\\') continue;
        if (i > start) {
            const auto name = encodeUtf8(std::wstring_view(path).substr(start, i - start));
            if (!name) throw ECBFSError(123, L"The path is not valid text");
            names.push_back(*name);
        }
        start = i + 1;
    }
    const auto media = currentMedia();
    // The media may end between this check and the call below; the shared copy keeps the object
    // alive through both.
    if (!media || !media->mounted()) throw ECBFSError(kErrorNotReady, L"The media is not mounted");
    media->notifyChange(std::move(names), action, wait);
}

// The shared copy is gone on return, so the pointer lasts only as long as something else holds the
// media: a later deleteStorage or mountMedia can destroy it. Null also when another kind of media
// is mounted.
DirectMedia* KitFileSystem::directMedia() {
    const auto media = currentMedia();
    if (!media || !media->mounted()) return nullptr;
    return dynamic_cast<DirectMedia*>(media.get());
}

// The count is read from the current media object, so it can still be read after an unmount, and a
// new mount brings a new object.
std::uint64_t KitFileSystem::slowRequestCount() const {
    const auto media = currentMedia();
    return media ? media->slowRequests() : 0;
}

}  // namespace nimbora::fskit
