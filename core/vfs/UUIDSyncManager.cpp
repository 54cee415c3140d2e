#include "core/vfs/UUIDSyncManager.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "core/model/DataStructures.pb.h"
#include "core/model/MessageCodec.h"
#include "core/runtime/CoreThreadGroups.h"
#include "core/runtime/GlobalShutdownRegistry.h"
#include "core/runtime/Log.h"
#include "core/runtime/PathText.h"
#include "core/runtime/TimeUtils.h"
#include "core/runtime/UuidGenerator.h"
#include "core/vfs/EntryName.h"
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

namespace nds = NimboraDataStructures;

// An entry as a patch carries it. Times go as their low 32 bits; a file's size is the one its
// stored block list has, as in a manifest, so the size and the keypair always agree.
void fillPatchEntry(const VFSEntry& entry, nds::Manifest_ManifestEntry& out) {
    out.set_uuid(entry.uuid);
    out.set_parentuuid(entry.parentUUID);
    out.set_name(entry.name);
    out.set_permissions(entry.permissions);
    out.set_mtime(static_cast<std::uint32_t>(entry.mtime));
    out.set_ctime(static_cast<std::uint32_t>(entry.ctime));
    out.set_birthtime(static_cast<std::uint32_t>(entry.birthtime));
    out.set_size(entry.listedSize.value_or(entry.size));
    out.set_nlink(entry.nlink);
    out.set_flags(entry.flags);
    out.set_gen(entry.gen);
    out.set_nimboratime(entry.nimboraTime);
    switch (entry.type) {
        case kDirectoryEntry:
            out.set_type(nds::Manifest_EntryType_FOLDER);
            break;
        case kLinkEntry:
            out.set_type(nds::Manifest_EntryType_SYMLINK);
            out.set_symlinktarget(entry.symlinktarget);
            break;
        default: {
            out.set_type(nds::Manifest_EntryType_FILE);
            nds::Keypair* keypair = out.mutable_filemanifest();
            keypair->set_blockid(entry.keypair.blockId.data(), entry.keypair.blockId.size());
            keypair->set_key(entry.keypair.key.data(), entry.keypair.key.size());
            keypair->set_region(entry.keypair.region);
            break;
        }
    }
}

// A received entry in a new entry of the default state; null for a type other than file, folder
// or link. Permissions are cut to 16 bits, the 32-bit times widened, mtime also taken as atime.
VFSEntryPtr patchEntryFrom(nds::Manifest_ManifestEntry& message) {
    auto entry = std::make_shared<VFSEntry>();
    switch (message.type()) {
        case nds::Manifest_EntryType_FILE:
            entry->type = kFileEntry;
            break;
        case nds::Manifest_EntryType_FOLDER:
            entry->type = kDirectoryEntry;
            break;
        case nds::Manifest_EntryType_SYMLINK:
            entry->type = kLinkEntry;
            entry->symlinktarget = std::move(*message.mutable_symlinktarget());
            break;
        default:
            return nullptr;
    }
    entry->uuid = std::move(*message.mutable_uuid());
    entry->parentUUID = std::move(*message.mutable_parentuuid());
    entry->name = std::move(*message.mutable_name());
    entry->permissions = static_cast<std::uint16_t>(message.permissions());
    entry->mtime = message.mtime();
    entry->atime = entry->mtime;
    entry->ctime = message.ctime();
    entry->birthtime = message.birthtime();
    entry->size = message.size();
    entry->nlink = message.nlink();
    entry->flags = message.flags();
    entry->gen = message.gen();
    entry->nimboraTime = message.nimboratime();
    if (message.has_filemanifest()) {
        const nds::Keypair& keypair = message.filemanifest();
        std::memcpy(entry->keypair.blockId.data(), keypair.blockid().data(),
                    std::min(keypair.blockid().size(), kBlockIdSize));
        std::memcpy(entry->keypair.key.data(), keypair.key().data(),
                    std::min(keypair.key().size(), kBlockKeySize));
        entry->keypair.region = static_cast<std::uint8_t>(keypair.region());
    }
    return entry;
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
    std::size_t count = 0;
    for (const auto& [dir, names] : owner.directories()) count += names.size();
    entriesByUuid_.reserve(count);
    for (auto& [dir, names] : owner.directories()) {
        const VFSEntryPtr dirEntry = dir.spelling() == "/" ? nullptr : owner.getEntry(dir.spelling());
        for (auto& [name, entry] : names) {
            if (!entry) continue;
            if (entry->parentUUID.empty() && dirEntry && dirEntry->uuid != entry->uuid) {
                entry->parentUUID = dirEntry->uuid;
            }
            index(entry);
        }
    }
}

void UUIDSyncManager::recordChange(const VFSEntryPtr& entry, const std::string& /*reason*/) {
    VirtualFilesystem* const owner = owner_.load();
    const BothLocks locks(owner, mutex_);
    if (owner != nullptr && owner->header().folderType == kRegularFolder) entry->nimboraTime = correctedNow();
    index(entry);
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

bool UUIDSyncManager::indexes(const VFSEntryPtr& entry) const {
    const BothLocks locks(owner_.load(), mutex_);
    const auto found = entriesByUuid_.find(entry->uuid);
    return found != entriesByUuid_.end() && found->second == entry;
}

VFSEntryPtr UUIDSyncManager::indexedEntry(const std::string& uuid) const {
    const BothLocks locks(owner_.load(), mutex_);
    const auto found = entriesByUuid_.find(uuid);
    return found == entriesByUuid_.end() ? nullptr : found->second;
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

std::string UUIDSyncManager::buildUpdate() const {
    const BothLocks locks(owner_.load(), mutex_);
    nds::UUIDFilesystemUpdate update;
    update.set_nimboratime(correctedNow());
    for (const std::string& uuid : pendingUuids_) {
        if (const auto indexed = entriesByUuid_.find(uuid); indexed != entriesByUuid_.end()) {
            fillPatchEntry(*indexed->second, *update.add_manifestentries());
        } else if (const auto deleted = deletionTimes_.find(uuid); deleted != deletionTimes_.end()) {
            nds::DeleteListEntry* deletion = update.add_deletelist();
            deletion->set_uuid(uuid);
            deletion->set_timestamp(deleted->second);
        }
    }
    return model::serializeMessage(update);
}

void UUIDSyncManager::clearPending() {
    const BothLocks locks(owner_.load(), mutex_);
    pendingUuids_.clear();
}

void UUIDSyncManager::applyUpdate(std::string_view bytes) {
    // Parsed before the locks are taken: the message is this call's own.
    nds::UUIDFilesystemUpdate update;
    if (!model::parseMessage(update, bytes)) {
        logWarning() << "Folder " << folderUuid() << ": a patch of " << bytes.size()
                     << " bytes from another computer does not parse; it is ignored";
        return;
    }
    const BothLocks locks(owner_.load(), mutex_);
    for (const nds::DeleteListEntry& deletion : update.deletelist()) {
        noteRemoteDeletion(deletion.uuid(), deletion.timestamp());
    }
    flushRemovals();
    int refusedNames = 0;
    std::string firstRefused;
    for (nds::Manifest_ManifestEntry& message : *update.mutable_manifestentries()) {
        // Paths of the tree and of the local folder are built from indexed names: a name that
        // could leave its directory never enters the index.
        if (!isValidEntryName(message.name())) {
            if (refusedNames++ == 0) firstRefused = message.name();
            continue;
        }
        if (const VFSEntryPtr entry = patchEntryFrom(message)) addEntry(entry);
    }
    flushQueued();
    if (refusedNames > 0) {
        logWarning() << "Folder " << folderUuid_ << ": a patch from another computer carried " << refusedNames
                     << " entries without a usable name (the first \"" << escapedForLog(firstRefused)
                     << "\"); they are left out";
    }
}

void UUIDSyncManager::index(const VFSEntryPtr& entry) {
    const auto [indexed, inserted] = entriesByUuid_.try_emplace(entry->uuid, entry);
    if (inserted || indexed->second == entry) return;
    auto node = entriesByUuid_.extract(indexed);
    node.key() = entry->uuid;
    node.mapped() = entry;
    entriesByUuid_.insert(std::move(node));
}

void UUIDSyncManager::queueFolder() {
    UUIDSyncThread_ThreadGroup::queue()->push(std::make_shared<std::string>(folderUuid_));
}

int UUIDSyncManager::mergeEntries(UUIDSyncManager& other) {
    const BothLocks locks(owner_.load(), mutex_);
    mergeDeletions(other);
    std::vector<VFSEntryPtr> offered;
    {
        // The other tracker belongs to a temporary tree private to the caller.
        std::lock_guard otherLock(other.mutex_);
        offered.reserve(other.entriesByUuid_.size());
        // Every tree has a root entry of its own (no name): it is not offered.
        for (const auto& [uuid, entry] : other.entriesByUuid_) {
            if (entry && !entry->name.empty()) offered.push_back(entry);
        }
    }
    int taken = 0;
    for (const VFSEntryPtr& entry : offered) {
        if (addEntry(entry)) ++taken;
    }
    flushQueued();
    return taken;
}

void UUIDSyncManager::mergeDeletions(UUIDSyncManager& other) {
    const BothLocks locks(owner_.load(), mutex_);
    DeleteList deletions;
    {
        std::lock_guard otherLock(other.mutex_);
        deletions = other.deletionTimes_;
    }
    for (const auto& [uuid, time] : deletions) noteRemoteDeletion(uuid, time);
    flushRemovals();
}

void UUIDSyncManager::noteRemoteDeletion(const std::string& uuid, std::uint64_t time) {
    const BothLocks locks(owner_.load(), mutex_);
    const auto recorded = deletionTimes_.find(uuid);
    if (recorded != deletionTimes_.end() && recorded->second > time) return;
    const auto indexed = entriesByUuid_.find(uuid);
    if (indexed != entriesByUuid_.end() && indexed->second->nimboraTime < time) removalQueue_.push_back(uuid);
    deletionTimes_[uuid] = time;
}

bool UUIDSyncManager::addEntry(const VFSEntryPtr& entry) {
    VirtualFilesystem* const owner = owner_.load();
    const BothLocks locks(owner, mutex_);
    const auto deleted = deletionTimes_.find(entry->uuid);
    if (deleted != deletionTimes_.end() && deleted->second > entry->nimboraTime) return false;
    const auto indexed = entriesByUuid_.find(entry->uuid);
    if (indexed != entriesByUuid_.end()) {
        const VFSEntryPtr old = indexed->second;
        if (old->nimboraTime >= entry->nimboraTime) return false;  // a tie keeps the local entry
        if (*old == *entry) return false;
        if (old->parentUUID != entry->parentUUID || old->name != entry->name) {
            // Moved or renamed: out of its old place now, its subtree's keys after the inserts.
            if (owner != nullptr) owner->applyRemoteEntry(directoryPathOf(*old), old);
            if (old->type == kDirectoryEntry) moveQueue_.emplace_back(old, entry);
        }
    }
    index(entry);
    insertQueue_.push_back(entry);
    return true;
}

void UUIDSyncManager::flushRemovals() {
    VirtualFilesystem* const owner = owner_.load();
    const BothLocks locks(owner, mutex_);
    while (!removalQueue_.empty()) {
        const std::string uuid = std::move(removalQueue_.back());
        removalQueue_.pop_back();
        const auto indexed = entriesByUuid_.find(uuid);
        if (indexed == entriesByUuid_.end()) continue;
        const VFSEntryPtr entry = indexed->second;
        if (owner != nullptr && !isShuttingDown()) owner->applyRemoteEntry(directoryPathOf(*entry), entry);
        entriesByUuid_.erase(uuid);
    }
}

void UUIDSyncManager::flushQueued() {
    VirtualFilesystem* const owner = owner_.load();
    const BothLocks locks(owner, mutex_);
    // The moved directories' keys first, so that entries filed below their new paths stay there.
    while (!moveQueue_.empty()) {
        const auto [old, moved] = std::move(moveQueue_.back());
        moveQueue_.pop_back();
        if (owner != nullptr)
            owner->moveDirectoryTree(toNarrowString(fullPathOf(*old)), toNarrowString(fullPathOf(*moved)));
    }
    while (!insertQueue_.empty()) {
        const VFSEntryPtr entry = std::move(insertQueue_.back());
        insertQueue_.pop_back();
        if (owner != nullptr && !isShuttingDown()) owner->insertRemoteEntry(directoryPathOf(*entry), entry);
    }
}

std::filesystem::path UUIDSyncManager::pathOfUuid(const std::string& uuid) const {
    std::lock_guard lock(mutex_);
    const auto found = entriesByUuid_.find(uuid);
    if (uuid.empty() || found == entriesByUuid_.end()) return {};
    std::filesystem::path path = toWidePath(found->second->name);
    std::unordered_set<std::string> visited{uuid};
    for (std::string parent = found->second->parentUUID; !parent.empty();) {
        const auto ancestor = entriesByUuid_.find(parent);
        if (ancestor == entriesByUuid_.end()) break;
        if (!visited.insert(parent).second) return {};  // a loop: taken as lying in "/"
        path = toWidePath(ancestor->second->name) / path;
        parent = ancestor->second->parentUUID;
    }
    return path;
}

std::filesystem::path UUIDSyncManager::directoryPathOf(const VFSEntry& entry) const {
    return std::filesystem::path("/") / pathOfUuid(entry.parentUUID);
}

std::filesystem::path UUIDSyncManager::fullPathOf(const VFSEntry& entry) const {
    return directoryPathOf(entry) / toWidePath(entry.name);
}

}  // namespace nimbora
