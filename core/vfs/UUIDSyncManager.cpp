/*
 * Tracks a folder's entries by uuid and exchanges their changes with other computers. Local
 * changes and deletions are stamped, noted as pending and announced by queueing the folder;
 * buildUpdate turns the pending uuids into a patch, and clearPending drops them in a separate
 * step. Received patches and merges apply deletions first, then take newer entries into the index,
 * and only then does flushQueued settle places, names and moves and change the tree. Index,
 * deletion times and queues are shared state, guarded by the tree lock followed by the tracker's
 * own.
 */
#include "core/vfs/UUIDSyncManager.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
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
#include "core/vfs/ConflictName.h"
#include "core/vfs/EntryName.h"
#include "core/vfs/EntryTimes.h"
#include "core/vfs/PathParts.h"
#include "core/vfs/VfsKey.h"
#include "core/vfs/VirtualFilesystem.h"

namespace nimbora {
namespace {

// The folderType for which recordChange stamps a new nimboraTime; in folders of another type an
// entry keeps the time it has.
constexpr std::int32_t kRegularFolder = 0;

// The owner's tree lock, when there is an owner, then the tracker's own lock.
class BothLocks {
  public:
    BothLocks(VirtualFilesystem* owner, std::recursive_mutex& own) {
        // The tree calls touchEntry while holding its own lock, so taking the tracker's lock first
        // here could deadlock with it.
        if (owner != nullptr) tree_.emplace(owner->treeLock());
        own_ = std::unique_lock(own);
    }

  private:
    // Members are destroyed in reverse order, so own_ is released before the tree lock.
    std::optional<std::unique_lock<std::recursive_mutex>> tree_;
    std::unique_lock<std::recursive_mutex> own_;
};

// createEntry takes nimboraTime from the same clock call, so entry times and deletion times can be
// compared directly.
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
    // The cast drops the high bits: 4294967301 seconds goes out as 5. nimboraTime is sent uncut,
    // and receivedSeconds gets it along with the short value.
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
        // Any type other than directory and link is sent as a file, with its keypair.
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
// or link. Permissions are cut to 16 bits, the 32-bit times read as receivedSeconds reads them,
// mtime also taken as atime.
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
    // The strings are moved out, so the message is spent afterwards. applyUpdate therefore checks
    // and copies the name before calling this.
    entry->uuid = std::move(*message.mutable_uuid());
    entry->parentUUID = std::move(*message.mutable_parentuuid());
    entry->name = std::move(*message.mutable_name());
    entry->permissions = static_cast<std::uint16_t>(message.permissions());
    entry->mtime = receivedSeconds(message.mtime(), message.nimboratime());
    entry->atime = entry->mtime;
    entry->ctime = receivedSeconds(message.ctime(), message.nimboratime());
    entry->birthtime = receivedSeconds(message.birthtime(), message.nimboratime());
    entry->size = message.size();
    entry->nlink = message.nlink();
    entry->flags = message.flags();
    entry->gen = message.gen();
    entry->nimboraTime = message.nimboratime();
    if (message.has_filemanifest()) {
        const nds::Keypair& keypair = message.filemanifest();
        // The smaller of the two lengths is copied: a longer received value is cut instead of
        // overrunning the array, and a shorter one leaves the remaining bytes at their defaults.
        // The key below is treated the same way.
        std::memcpy(entry->keypair.blockId.data(), keypair.blockid().data(),
                    std::min(keypair.blockid().size(), kBlockIdSize));
        std::memcpy(entry->keypair.key.data(), keypair.key().data(),
                    std::min(keypair.key().size(), kBlockKeySize));
        // Only the low 8 bits are kept: 257 becomes 1.
        entry->keypair.region = static_cast<std::uint8_t>(keypair.region());
    }
    return entry;
}

}  // namespace

// The generated uuid serves until adoptChildren puts the folder's own in its place.
UUIDSyncManager::UUIDSyncManager() : folderUuid_(generateUuidString()) {}

UUIDSyncManager::~UUIDSyncManager() = default;

// No lock is taken here, because the owner has to be known before BothLocks can tell which locks
// to take.
void UUIDSyncManager::setOwner(VirtualFilesystem* owner) {
    owner_.store(owner);
}

// Rebuilds the index from the owner's tree. Deletion times and pending uuids are left as they are.
void UUIDSyncManager::adoptChildren(const std::string& folderUuid, VirtualFilesystem& owner) {
    setOwner(&owner);
    const BothLocks locks(&owner, mutex_);
    folderUuid_ = folderUuid;
    entriesByUuid_.clear();
    std::size_t count = 0;
    // Counted first so that the index is sized once instead of growing during the walk.
    for (const auto& [dir, names] : owner.directories()) count += names.size();
    entriesByUuid_.reserve(count);
    for (auto& [dir, names] : owner.directories()) {
        const VFSEntryPtr dirEntry = dir.spelling() == "/" ? nullptr : owner.getEntry(dir.spelling());
        for (auto& [name, entry] : names) {
            if (!entry) continue;
            // Fills in a parent only where none is set, using the directory the entry is filed in.
            // The uuid comparison keeps an entry from becoming its own parent.
            if (entry->parentUUID.empty() && dirEntry && dirEntry->uuid != entry->uuid) {
                entry->parentUUID = dirEntry->uuid;
            }
            index(entry);
        }
    }
}

// Stamps and indexes a local change, carries its time up to the folders above and queues the
// folder for sending. The time is set before touchAncestors so that the ancestors get the same
// value.
void UUIDSyncManager::recordChange(const VFSEntryPtr& entry, const std::string& /*reason*/) {
    VirtualFilesystem* const owner = owner_.load();
    const BothLocks locks(owner, mutex_);
    if (owner != nullptr && owner->header().folderType == kRegularFolder) entry->nimboraTime = correctedNow();
    index(entry);
    // An entry without a parent, or naming itself as parent, has nothing above it to touch.
    if (!entry->parentUUID.empty() && entry->parentUUID != entry->uuid) {
        touchAncestors(entry->parentUUID, entry->nimboraTime);
    }
    pendingUuids_.insert(entry->uuid);
    queueFolder();
}

// Walks up the parent uuids, giving each indexed ancestor the time and marking it pending. For c
// in b in a, changed at 5000, b and a also get 5000 and go out with c. The caller holds the locks.
void UUIDSyncManager::touchAncestors(const std::string& uuid, std::uint64_t time) {
    std::unordered_set<std::string> visited;
    // A uuid met a second time ends the walk, so parents that form a loop cannot keep it running.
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

// Records a local deletion. The uuid moves from the index to the deletion times but stays pending,
// which is how buildUpdate comes to send a tombstone for it. The entry need not have been indexed.
void UUIDSyncManager::touchEntry(const VFSEntryPtr& entry) {
    const BothLocks locks(owner_.load(), mutex_);
    deletionTimes_[entry->uuid] = correctedNow();
    pendingUuids_.insert(entry->uuid);
    entriesByUuid_.erase(entry->uuid);
    queueFolder();
}

// Only stores the time, overwriting an earlier or later one: nothing becomes pending, the folder
// is not queued and the index is untouched.
void UUIDSyncManager::recordDeletion(const std::string& uuid, std::uint64_t time) {
    std::lock_guard lock(mutex_);
    deletionTimes_[uuid] = time;
}

// Compares pointers, not contents: an older version whose uuid now belongs to another object gives
// false.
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

// A copy, so the caller can read it after the locks are released.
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

// Sends the current state of each pending uuid, not its history. The index is asked first, so a
// uuid that was deleted and then taken again goes out as an entry; one found in neither place is
// skipped. The pending set is left unchanged.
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

// Applies a patch in two rounds, deletions and then entries. With a deletion at 100 and an entry
// at 200 for the same uuid, the old version is removed first and the new one is then accepted,
// since 100 is not later than 200.
void UUIDSyncManager::applyUpdate(std::string_view bytes) {
    // Parsed before the locks are taken: the message is this call's own.
    nds::UUIDFilesystemUpdate update;
    if (!model::parseMessage(update, bytes)) {
        logWarning(LogCategory::Sync) << "Folder " << folderUuid() << ": a patch of " << bytes.size()
                                      << " bytes from another computer does not parse; it is ignored";
        return;
    }
    const BothLocks locks(owner_.load(), mutex_);
    for (const nds::DeleteListEntry& deletion : update.deletelist()) {
        noteRemoteDeletion(deletion.uuid(), deletion.timestamp());
    }
    // Must run before entries are taken: removals are looked up by uuid, and a newer version
    // already indexed would be dropped in place of the old one.
    flushRemovals();
    int refusedNames = 0;
    std::string firstRefused;
    for (nds::Manifest_ManifestEntry& message : *update.mutable_manifestentries()) {
        // Paths of the tree and of the local folder are built from indexed names: a name that
        // could leave its directory never enters the index.
        if (!isValidEntryName(message.name())) {
            // Only the first refused name is kept, so a patch with many of them gives one log
            // line.
            if (refusedNames++ == 0) firstRefused = message.name();
            continue;
        }
        if (const VFSEntryPtr entry = patchEntryFrom(message)) addEntry(entry);
    }
    // Waits until the whole patch is indexed, so an entry may come before the folder it lies in.
    flushQueued();
    if (refusedNames > 0) {
        logWarning(LogCategory::Sync)
            << "Folder " << folderUuid_ << ": a patch from another computer carried " << refusedNames
            << " entries without a usable name (the first \"" << escapedForLog(firstRefused)
            << "\"); they are left out";
    }
}

// Makes the entry the one held for its uuid. If another object holds it, that node is taken out,
// given the new key and pointer, and put back, so the last one indexed wins.
void UUIDSyncManager::index(const VFSEntryPtr& entry) {
    const auto [indexed, inserted] = entriesByUuid_.try_emplace(entry->uuid, entry);
    if (inserted || indexed->second == entry) return;
    auto node = entriesByUuid_.extract(indexed);
    node.key() = entry->uuid;
    node.mapped() = entry;
    entriesByUuid_.insert(std::move(node));
}

// Only the folder's uuid is pushed; what changed is read from pendingUuids_ later. Callers hold
// the tracker's lock, since folderUuid_ is read here.
void UUIDSyncManager::queueFolder() {
    UUIDSyncThread_ThreadGroup::queue()->push(std::make_shared<std::string>(folderUuid_));
}

// offerAll has returned, and released the other tracker's lock, before mergeOffer takes any here,
// so the two are not held together.
int UUIDSyncManager::mergeEntries(UUIDSyncManager& other) {
    // The other tracker belongs to a temporary tree private to the caller.
    return mergeOffer(other.offerAll());
}

// The entries are shared, not copied: mergeOffer files these same objects in its own tree and may
// rename them.
UUIDSyncManager::MergeOffer UUIDSyncManager::offerAll() const {
    std::lock_guard lock(mutex_);
    MergeOffer offer;
    offer.entries.reserve(entriesByUuid_.size());
    // Every tree has a root entry of its own (no name): it is not offered.
    for (const auto& [uuid, entry] : entriesByUuid_) {
        if (entry && !entry->name.empty()) offer.entries.push_back(entry);
    }
    offer.deletions = deletionTimes_;
    return offer;
}

// Returns how many entries takeEntry accepted; the count is made before flushQueued decides which
// of them have a place.
int UUIDSyncManager::mergeOffer(const MergeOffer& offer) {
    const BothLocks locks(owner_.load(), mutex_);
    mergeDeletions(offer.deletions);
    int taken = 0;
    for (const VFSEntryPtr& entry : offer.entries) {
        if (takeEntry(entry)) ++taken;
    }
    flushQueued();
    return taken;
}

void UUIDSyncManager::mergeDeletions(const DeleteList& deletions) {
    const BothLocks locks(owner_.load(), mutex_);
    for (const auto& [uuid, time] : deletions) noteRemoteDeletion(uuid, time);
    flushRemovals();
}

// Keeps the latest deletion time per uuid and queues a removal only if the entry is strictly
// older. For an entry at 200, a deletion at 200 leaves it in place and one at 201 removes it; the
// time is stored in both cases. The entry stays indexed until flushRemovals, which needs it to
// find paths.
void UUIDSyncManager::noteRemoteDeletion(const std::string& uuid, std::uint64_t time) {
    const BothLocks locks(owner_.load(), mutex_);
    const auto recorded = deletionTimes_.find(uuid);
    if (recorded != deletionTimes_.end() && recorded->second > time) return;
    const auto indexed = entriesByUuid_.find(uuid);
    if (indexed != entriesByUuid_.end() && indexed->second->nimboraTime < time) removalQueue_.push_back(uuid);
    deletionTimes_[uuid] = time;
}

// Indexes and queues the entry only; the tree does not change until flushQueued runs.
bool UUIDSyncManager::addEntry(const VFSEntryPtr& entry) {
    const BothLocks locks(owner_.load(), mutex_);
    return takeEntry(entry);
}

// Decides by nimboraTime whether a received entry replaces the local state. It must be later than
// the indexed version but only as late as a recorded deletion: deleted at 300, an entry at 300 is
// accepted and one at 299 refused.
bool UUIDSyncManager::takeEntry(const VFSEntryPtr& entry) {
    // Most received entries are the local ones unchanged: the index alone refuses them.
    const auto indexed = entriesByUuid_.find(entry->uuid);
    const bool known = indexed != entriesByUuid_.end();
    if (known) {
        const VFSEntry& local = *indexed->second;
        if (local.nimboraTime >= entry->nimboraTime) return false;  // a tie keeps the local entry
        if (local == *entry) return false;
    }
    const auto deleted = deletionTimes_.find(entry->uuid);
    if (deleted != deletionTimes_.end() && deleted->second > entry->nimboraTime) return false;
    // The tree still holds what was indexed before the call: the first version taken keeps it.
    takenOver_.try_emplace(entry->uuid, known ? indexed->second : nullptr);
    // Indexed at once, so a second version of the uuid in the same call is compared with this one.
    index(entry);
    insertQueue_.push_back(entry);
    return true;
}

// Turns queued uuids into tree removals in three steps: find the places, change the tree, clean
// the index. If "/a" and "/a/b" are both deleted, b is still found in "/a" because a leaves the
// index only at the end.
void UUIDSyncManager::flushRemovals() {
    VirtualFilesystem* const owner = owner_.load();
    const BothLocks locks(owner, mutex_);
    // Every place is found while all the leaving entries are still indexed: a folder's content
    // leaves its folder, whatever the order of their tombstones.
    std::vector<std::pair<std::filesystem::path, VFSEntryPtr>> leaving;
    while (!removalQueue_.empty()) {
        // Moved out first, because pop_back destroys the element.
        const std::string uuid = std::move(removalQueue_.back());
        removalQueue_.pop_back();
        const auto indexed = entriesByUuid_.find(uuid);
        if (indexed != entriesByUuid_.end())
            leaving.emplace_back(directoryPathOf(*indexed->second), indexed->second);
    }
    for (const auto& [dir, entry] : leaving) {
        if (owner != nullptr && !isShuttingDown()) owner->applyRemoteEntry(dir, entry);
    }
    for (const auto& [dir, entry] : leaving) entriesByUuid_.erase(entry->uuid);
}

// Brings the taken entries into the tree. Entries without a place are dropped first, so the later
// steps work on paths that resolve; names are settled before the moves, so directories go straight
// to their final names; filing comes last, once the old places are cleared.
void UUIDSyncManager::flushQueued() {
    VirtualFilesystem* const owner = owner_.load();
    const BothLocks locks(owner, mutex_);
    const int leftOut = leaveOutUnplaced();
    std::vector<VFSEntryPtr> renamed;
    if (owner != nullptr) {
        settleNameClashes(*owner, renamed);
        moveTakenEntries(*owner);
    }
    while (!insertQueue_.empty()) {
        const VFSEntryPtr entry = std::move(insertQueue_.back());
        insertQueue_.pop_back();
        const auto indexed = entriesByUuid_.find(entry->uuid);
        // A uuid taken at 100 and again at 200 is queued twice; the index points to the second, so
        // the first is passed over here.
        if (indexed == entriesByUuid_.end() || indexed->second != entry || takenOver_.count(entry->uuid) == 0)
            continue;  // left out, or a later version of its uuid came in the same call
        if (owner != nullptr && !isShuttingDown()) owner->insertRemoteEntry(directoryPathOf(*entry), entry);
    }
    // Cleared only now, because the steps above use it to tell the earlier state from the new one.
    takenOver_.clear();
    // Each loser of a name is a change made here: it goes out under its new name.
    for (const VFSEntryPtr& entry : renamed) recordChange(entry, "Renamed aside");
    if (leftOut > 0) {
        logWarning(LogCategory::Sync)
            << "Folder " << folderUuid_ << ": " << leftOut
            << " entries from another computer lie in a folder that is not here; they are left out";
    }
}

// Undoes the taking of entries whose chain of parents does not resolve. One that replaced an
// earlier version goes back to it; a new one leaves the index. Passes repeat until one drops
// nothing, as each undo changes the index that parentPlaced reads. Dropped entries stay in
// insertQueue_, where flushQueued skips them.
int UUIDSyncManager::leaveOutUnplaced() {
    int leftOut = 0;
    for (bool again = true; again;) {
        again = false;
        for (auto taken = takenOver_.begin(); taken != takenOver_.end();) {
            const auto indexed = entriesByUuid_.find(taken->first);
            if (indexed != entriesByUuid_.end() && parentPlaced(*indexed->second)) {
                ++taken;
                continue;
            }
            if (taken->second) {
                index(taken->second);
            } else if (indexed != entriesByUuid_.end()) {
                entriesByUuid_.erase(indexed);
            }
            taken = takenOver_.erase(taken);
            ++leftOut;
            again = true;  // what lies below it is left out in turn
        }
    }
    return leftOut;
}

namespace {

// A clash of names: a directory's uuid and a name's key form.
std::string claimKey(const std::string& parentUuid, const std::string& name) {
    return parentUuid + "/" + vfsKeyForm(name);
}

// The later entry keeps a name: the later nimboraTime, then the greater uuid.
bool keepsNameBefore(const VFSEntryPtr& a, const VFSEntryPtr& b) {
    return a->nimboraTime != b->nimboraTime ? a->nimboraTime > b->nimboraTime : a->uuid > b->uuid;
}

}  // namespace

// Groups the taken entries by directory and name, adds the entry the tree already has there, and
// lets one rival keep the name. The others get conflict names and are handed back in renamed, for
// flushQueued to record.
void UUIDSyncManager::settleNameClashes(VirtualFilesystem& owner, std::vector<VFSEntryPtr>& renamed) {
    std::unordered_map<std::string, std::vector<VFSEntryPtr>> claims;  // the taken entries by place
    for (const auto& [uuid, before] : takenOver_) {
        const auto indexed = entriesByUuid_.find(uuid);
        if (indexed != entriesByUuid_.end()) {
            claims[claimKey(indexed->second->parentUUID, indexed->second->name)].push_back(indexed->second);
        }
    }
    std::unordered_set<std::string> given;  // conflict names given in this call
    for (auto& [key, claimants] : claims) {
        const std::string parent = claimants.front()->parentUUID;
        // The directory as the tree holds it; none for a directory new in this call.
        std::optional<std::string> dir;
        // The earlier state is asked for because the tree has not been moved yet: a directory
        // renamed in this call is still under its old path.
        if (const auto path = pathOfUuid(parent, true))
            dir = toNarrowString(std::filesystem::path("/") / *path);
        std::vector<VFSEntryPtr> rivals = claimants;
        VFSEntryPtr present = dir ? owner.getEntry(childPath(*dir, claimants.front()->name)) : nullptr;
        // An entry that was itself taken in this call is not added: its new version has already
        // made its claim, perhaps elsewhere.
        if (present && takenOver_.count(present->uuid) == 0 && indexes(present)) rivals.push_back(present);
        if (rivals.size() < 2) continue;
        std::sort(rivals.begin(), rivals.end(), keepsNameBefore);
        for (auto loser = rivals.begin() + 1; loser != rivals.end(); ++loser) {
            std::string name;
            // Numbers are tried upwards until the name is neither claimed by a taken entry, nor
            // given to another loser, nor present in the tree. If the tree has the name for 1, the
            // name for 2 is tried.
            for (int number = 1;; ++number) {
                name = conflictName((*loser)->name, (*loser)->type == kDirectoryEntry, (*loser)->nimboraTime,
                                    number);
                const std::string claim = claimKey(parent, name);
                if (claims.count(claim) == 0 && given.count(claim) == 0 &&
                    !(dir && owner.getEntry(childPath(*dir, name)))) {
                    given.insert(claim);
                    break;
                }
            }
            logInfo(LogCategory::Sync)
                << "Folder " << folderUuid_ << ": \"" << escapedForLog((*loser)->name)
                << "\" was made on two computers; the earlier is kept as \"" << escapedForLog(name) << "\"";
            // The present entry is already filed, so the tree has to rename it along with its
            // listings. A taken one is not filed yet, and changing its name is enough.
            if (*loser == present) {
                owner.renameAside(*dir, present, name);
            } else {
                (*loser)->name = name;
            }
            renamed.push_back(*loser);
        }
    }
}

// Clears the old places of entries whose parent or name changed and re-keys the listings of moved
// directories. The entries themselves are filed at their new places afterwards, by flushQueued.
void UUIDSyncManager::moveTakenEntries(VirtualFilesystem& owner) {
    struct MovedDirectory {
        std::string from;
        std::string to;
    };
    std::vector<std::pair<std::filesystem::path, VFSEntryPtr>> leaving;
    std::vector<MovedDirectory> directories;
    for (const auto& [uuid, before] : takenOver_) {
        const VFSEntry* const now = before ? lookUp(uuid, false) : nullptr;
        // An entry changed only in content stays, to be replaced in place. A directory whose
        // ancestor moved has no move of its own either: its listings follow the ancestor's prefix.
        if (now == nullptr || (now->parentUUID == before->parentUUID && now->name == before->name)) continue;
        leaving.emplace_back(directoryPathOf(*before, true), before);
        if (before->type == kDirectoryEntry) {
            directories.push_back(
                {toNarrowString(fullPathOf(*before, true)), toNarrowString(fullPathOf(*now))});
        }
    }
    for (const auto& [dir, before] : leaving) owner.applyRemoteEntry(dir, before);
    // Innermost first, each subtree goes to a key of its own that no directory can have (".." is
    // never a name), then each to its new place: a directory moved within a moved one, or two
    // that swapped places, end where their entries say.
    const auto depth = [](const std::string& path) { return std::count(path.begin(), path.end(), '/'); };
    // "/a/b" has to leave before "/a", or moving "/a" would carry its listing to a key where the
    // next step does not look.
    std::sort(directories.begin(), directories.end(), [&](const MovedDirectory& a, const MovedDirectory& b) {
        return depth(a.from) > depth(b.from);
    });
    // For "/a" and "/b" swapped: they go to "/../0" and "/../1", then to "/b" and "/a". Moved
    // directly, "/a" would replace the listing of "/b" before that was taken away.
    for (std::size_t i = 0; i < directories.size(); ++i) {
        owner.moveDirectoryTree(directories[i].from, "/../" + std::to_string(i));
    }
    for (std::size_t i = 0; i < directories.size(); ++i) {
        owner.moveDirectoryTree("/../" + std::to_string(i), directories[i].to);
    }
}

// With before set, a uuid taken in this call gives its earlier version, or null if it is new;
// others come from the index either way. The pointer is not owned and is meant for use under the
// lock.
const VFSEntry* UUIDSyncManager::lookUp(const std::string& uuid, bool before) const {
    if (before) {
        if (const auto taken = takenOver_.find(uuid); taken != takenOver_.end()) return taken->second.get();
    }
    const auto found = entriesByUuid_.find(uuid);
    return found == entriesByUuid_.end() ? nullptr : found->second.get();
}

// Builds a path without a leading "/" from the entry upwards: "c", then "b/c". An empty path
// stands for "/", while nullopt means that the uuid or one of its ancestors is unknown, which is
// what parentPlaced tests.
std::optional<std::filesystem::path> UUIDSyncManager::pathOfUuid(const std::string& uuid, bool before) const {
    std::lock_guard lock(mutex_);
    if (uuid.empty()) return std::filesystem::path();
    const VFSEntry* const entry = lookUp(uuid, before);
    if (entry == nullptr) return std::nullopt;
    std::filesystem::path path = toWidePath(entry->name);
    std::unordered_set<std::string> visited{uuid};
    for (std::string parent = entry->parentUUID; !parent.empty();) {
        const VFSEntry* const ancestor = lookUp(parent, before);
        if (ancestor == nullptr) return std::nullopt;
        if (!visited.insert(parent).second) return std::filesystem::path();  // a loop: taken as lying in "/"
        path = toWidePath(ancestor->name) / path;
        parent = ancestor->parentUUID;
    }
    return path;
}

// A loop among the parents still counts as placed, because pathOfUuid answers it with an empty
// path and not with nullopt.
bool UUIDSyncManager::parentPlaced(const VFSEntry& entry) const {
    return entry.parentUUID.empty() || entry.parentUUID == entry.uuid ||
           pathOfUuid(entry.parentUUID).has_value();
}

// An unresolved parent falls back to "/". Entries about to be filed do not get that far, as
// leaveOutUnplaced has removed them.
std::filesystem::path UUIDSyncManager::directoryPathOf(const VFSEntry& entry, bool before) const {
    return std::filesystem::path("/") /
           pathOfUuid(entry.parentUUID, before).value_or(std::filesystem::path());
}

// Set before only together with an entry's earlier version; otherwise the name would come from one
// state and the directory from the other.
std::filesystem::path UUIDSyncManager::fullPathOf(const VFSEntry& entry, bool before) const {
    return directoryPathOf(entry, before) / toWidePath(entry.name);
}

}  // namespace nimbora
