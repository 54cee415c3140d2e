#include "core/vfs/UUIDSyncManager.h"

#include <memory>
#include <optional>

#include "core/runtime/CoreThreadGroups.h"
#include "core/runtime/TimeUtils.h"
#include "core/runtime/UuidGenerator.h"
#include "core/vfs/VirtualFilesystem.h"

namespace nimbora {
namespace {

constexpr std::int32_t kRegularFolder = 0;

// The owner's tree lock, when there is an owner, then the tracker's own lock.
class BothLocks {
  public:
    BothLocks(VirtualFilesystem* owner, std::recursive_mutex& own) {
        if (owner != nullptr) tree_.emplace(owner->treeLock());
        own_ = std::unique_lock(own);
    }

  private:
    std::optional<std::unique_lock<std::recursive_mutex>> tree_;
    std::unique_lock<std::recursive_mutex> own_;
};

std::uint64_t correctedNow() {
    return static_cast<std::uint64_t>(currentTimeMillis(true));
}

}  // namespace

UUIDSyncManager::UUIDSyncManager() : folderUuid_(generateUuidString()) {}

UUIDSyncManager::~UUIDSyncManager() = default;

void UUIDSyncManager::setOwner(VirtualFilesystem* owner) {
    owner_.store(owner);
}

void UUIDSyncManager::adoptChildren(const std::string& folderUuid, VirtualFilesystem& owner) {
    setOwner(&owner);
    const BothLocks locks(&owner, mutex_);
    folderUuid_ = folderUuid;
    entriesByUuid_.clear();
    for (auto& [dir, names] : owner.directories()) {
        const VFSEntryPtr dirEntry = dir.spelling() == "/" ? nullptr : owner.getEntry(dir.spelling());
        for (auto& [name, entry] : names) {
            if (!entry) continue;
            if (entry->parentUUID.empty() && dirEntry && dirEntry->uuid != entry->uuid) {
                entry->parentUUID = dirEntry->uuid;
            }
            entriesByUuid_[entry->uuid] = entry;
        }
    }
}

void UUIDSyncManager::recordChange(const VFSEntryPtr& entry, const std::string& /*reason*/) {
    VirtualFilesystem* const owner = owner_.load();
    const BothLocks locks(owner, mutex_);
    if (owner != nullptr && owner->header().folderType == kRegularFolder) entry->nimboraTime = correctedNow();
    entriesByUuid_[entry->uuid] = entry;
    if (!entry->parentUUID.empty() && entry->parentUUID != entry->uuid) {
        touchAncestors(entry->parentUUID, entry->nimboraTime);
    }
    pendingUuids_.insert(entry->uuid);
    queueFolder();
}

void UUIDSyncManager::touchAncestors(const std::string& uuid, std::uint64_t time) {
    std::unordered_set<std::string> visited;
    for (std::string current = uuid; visited.insert(current).second;) {
        const auto found = entriesByUuid_.find(current);
        if (found == entriesByUuid_.end()) return;
        const VFSEntryPtr& ancestor = found->second;
        ancestor->nimboraTime = time;
        pendingUuids_.insert(current);
        if (ancestor->parentUUID.empty() || ancestor->parentUUID == current) return;
        current = ancestor->parentUUID;
    }
}

void UUIDSyncManager::touchEntry(const VFSEntryPtr& entry) {
    const BothLocks locks(owner_.load(), mutex_);
    deletionTimes_[entry->uuid] = correctedNow();
    pendingUuids_.insert(entry->uuid);
    entriesByUuid_.erase(entry->uuid);
    queueFolder();
}

void UUIDSyncManager::recordDeletion(const std::string& uuid, std::uint64_t time) {
    std::lock_guard lock(mutex_);
    deletionTimes_[uuid] = time;
}

UUIDSyncManager::DeleteList UUIDSyncManager::copyDeleteList() const {
    const BothLocks locks(owner_.load(), mutex_);
    return deletionTimes_;
}

std::unordered_set<std::string> UUIDSyncManager::copyPendingUuids() const {
    const BothLocks locks(owner_.load(), mutex_);
    return pendingUuids_;
}

std::string UUIDSyncManager::folderUuid() const {
    std::lock_guard lock(mutex_);
    return folderUuid_;
}

void UUIDSyncManager::queueFolder() {
    UUIDSyncThread_ThreadGroup::queue()->push(std::make_shared<std::string>(folderUuid_));
}

}  // namespace nimbora
