/*
 * Keeps a snapshot of a folder tree and turns the differences found by listing folders again into
 * CREATE, DELETE and MODIFY events. Folders are filed through queueDirectory; flush counts each
 * call as a tick, waits for the filings to settle and rescans those folders or the whole tree. A
 * rescan marks entries in the snapshot, and reportPath turns the marks into events and erases
 * deleted entries. One mutex guards snapshot, filings and counters and is held through a whole
 * processing. takeSnapshot or startWatching has to set the baseline first, or files already there
 * are reported as created.
 */
#include "core/watch/DirWatcher.h"

#include <string_view>
#include <utility>

#include "core/runtime/FileHelpers.h"
#include "core/runtime/Log.h"
#include "core/runtime/PathText.h"
#include "core/runtime/SafeSingleton.h"
#include "core/watch/IgnoredFileName.h"

namespace nimbora {
namespace {

// DirWatcherEntry::state. 1 to 3 are the event types CREATE, DELETE and MODIFY; a replaced entry
// changed its kind (a folder became a file or a link, or the other way) and is reported as a
// DELETE followed by a CREATE.
enum EntryState : int { kUnchanged = 0, kCreated = 1, kDeleted = 2, kModified = 3, kReplaced = 4 };

// Filings that keep coming put processing off for at most this many ticks: with new ones at every
// tick, seven are skipped and the eighth processes.
constexpr int kMaxDeferredTicks = 7;
constexpr int kMaxFilings = 100;
// Counted from the last processing of either sort, not from the last full rescan, since flush
// resets the count whenever it processes.
constexpr int kFullRescanTicks = 61;
constexpr int kFullRescanTicksWhileUncovered = 15;

// A plain prefix test is not enough: "/a/bc" starts with "/a/b" but lies beside it. The character
// after the prefix has to be a separator, unless the folder itself ends in one, as "/" does.
bool isSameOrBelow(std::string_view path, std::string_view folder) {
    if (!path.starts_with(folder)) return false;
    return path.size() == folder.size() || folder.ends_with('/') || path[folder.size()] == '/';
}

// The path without trailing separators, "/" excepted.
std::filesystem::path withoutTrailingSeparator(const std::filesystem::path& path) {
    std::string text = path.native();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return std::filesystem::path(std::move(text));
}

std::unique_ptr<DirWatcherEvent> makeEvent(DirWatchEventType type, const std::filesystem::path& dir,
                                           const std::string& name) {
    return std::make_unique<DirWatcherEvent>(DirWatcherEvent{type, dir, toWidePath(name)});
}

}  // namespace

// The root loses its trailing separators because rescan recognises it by comparing path text, and
// the snapshot keys are built from it.
DirWatcher::DirWatcher(std::filesystem::path root, GlobalShutdownRegistry* registry)
    : root_(withoutTrailingSeparator(root)),
      eventQueue_(std::make_shared<GlobalShutdownListenerRegistration<DirWatcherEventQueue>>(
          registry != nullptr ? registry : SafeSingleton<GlobalShutdownRegistry>::instance(),
          std::make_shared<DirWatcherEventQueue>())) {}

DirWatcher::~DirWatcher() = default;

std::unique_ptr<DirWatcherEvent> DirWatcher::nextEvent() {
    std::unique_ptr<DirWatcherEvent> event;
    if (!eventQueue_->get()->pop(event, true)) return nullptr;
    return event;
}

void DirWatcher::start(const std::filesystem::path& path) {
    startWatching(path);
}

void DirWatcher::stop() {}

void DirWatcher::directoryAdded(const std::filesystem::path&) {}

void DirWatcher::directoryRemoved(const std::filesystem::path&) {}

void DirWatcher::wakeConsumer() {
    pushEvent(std::make_unique<DirWatcherEvent>());
}

void DirWatcher::pushEvent(std::unique_ptr<DirWatcherEvent> event) {
    eventQueue_->get()->push(std::move(event));  // refused after the shutdown: the event is dropped
}

bool DirWatcher::pathIsWithin(const std::filesystem::path& path, const std::filesystem::path& ancestor) {
    return isSameOrBelow(path.native(), ancestor.native());
}

// Lists the tree without reporting. New entries come out marked as created, but the next rescan
// sets the marks anew, so they raise no events. The identity has to be read first, since rescan
// checks the root against it.
void DirWatcher::takeSnapshot() {
    std::lock_guard lock(mutex_);
    stopRequested_.store(false);
    rootIdentity_ = folderIdentity(root_);
    std::vector<std::filesystem::path> listed;
    rescanTree(listed);
    snapshotTaken_ = true;
}

void DirWatcher::startWatching(const std::filesystem::path& path) {
    std::lock_guard lock(mutex_);
    stopRequested_.store(false);
    rootLost_ = false;
    const bool snapshotTaken = std::exchange(snapshotTaken_, false);
    if (!path.empty()) {
        const std::filesystem::path newRoot = withoutTrailingSeparator(path);
        // rebaseSnapshot reads the old root from root_, so it has to run before the assignment.
        // The new place is not listed here; where it differs from the carried-over snapshot, a
        // later processing finds out.
        rebaseSnapshot(newRoot);
        root_ = newRoot;
        rootIdentity_ = folderIdentity(root_);
        return;
    }
    // The tree is not listed again, so changes made since takeSnapshot still show up as
    // differences and get reported.
    if (snapshotTaken) return;  // with the root's identity of then
    rootIdentity_ = folderIdentity(root_);
    std::vector<std::filesystem::path> listed;
    rescanTree(listed);
}

void DirWatcher::queueDirectory(const std::filesystem::path& path, bool fullRescan) {
    std::lock_guard lock(mutex_);
    // Repeated paths count here too, so the 101st call since the last processing asks for a full
    // rescan. A path that is already filed leaves changeCount_ alone, though, and does not put
    // processing off.
    ++eventCount_;
    if (fullRescanPending_) {
        ++changeCount_;
    } else if (fullRescan || eventCount_ > kMaxFilings) {
        // More than kMaxFilings make the next processing a full rescan anyway: the folders filed
        // until then need not be kept, however fast they come.
        pendingDirectories_.clear();
        ++changeCount_;
        fullRescanPending_ = true;
    } else if (!path.empty() && pendingDirectories_.insert(path).second) {
        ++changeCount_;
    }
}

void DirWatcher::flush() {
    std::lock_guard lock(mutex_);
    ++ticks_;
    const int rescanTicks = coverageIncomplete() ? kFullRescanTicksWhileUncovered : kFullRescanTicks;
    if (eventCount_ > kMaxFilings || ticks_ >= rescanTicks) fullRescanPending_ = true;
    if (!fullRescanPending_ && pendingDirectories_.empty()) return;
    // A new filing makes the counts differ for one tick; the next tick without another finds them
    // equal and goes on to process.
    if (changeCount_ != lastChangeCount_ && waitTicks_ < kMaxDeferredTicks) {
        // Changes are still coming in: wait for a tick without new ones.
        lastChangeCount_ = changeCount_;
        ++waitTicks_;
        return;
    }
    waitTicks_ = 0;
    // Reset even if process finds the root gone: fullRescanPending_ then makes later ticks try
    // again without waiting for the tick limit.
    eventCount_ = 0;
    ticks_ = 0;
    process();
}

void DirWatcher::process() {
    if (!rootInPlace()) {
        // Reported against a folder that is not there, every entry would read as deleted.
        fullRescanPending_ = true;
        return;
    }
    beforeProcessing();
    if (fullRescanPending_) {
        std::vector<std::filesystem::path> listed;
        const bool complete = rescanTree(listed);
        // Cut short by a stop, it still reports what it rescanned: the snapshot holds no change
        // that the consumer was not told of.
        for (const std::filesystem::path& dir : listed) reportPath(dir);
        if (complete) {
            // It rescanned every folder filed before it as well.
            pendingDirectories_.clear();
            fullRescanPending_ = false;
            fullRescans_.fetch_add(1);
        }
    } else {
        while (!pendingDirectories_.empty() && !stopRequested()) {
            const std::filesystem::path dir = *pendingDirectories_.begin();
            const Rescanned rescanned = rescan(dir, nullptr);
            // A new or changed folder may hold content for which nothing was filed, so the next
            // processing goes through the whole tree.
            if (rescanned.newOrModifiedFolder) fullRescanPending_ = true;
            // After Failed the marks are old, and after Missing the parent's report covers the
            // folder, so neither is reported here.
            if (rescanned.result == ListingResult::Listed) reportPath(dir);
            pendingDirectories_.erase(dir);
        }
    }
    eventQueue_->get()->pushAll(batch_);  // one processing enters the queue as one batch
}

bool DirWatcher::rootInPlace() {
    const std::optional<FolderIdentity> identity = folderIdentity(root_);
    // Existence alone is not enough: the empty mount point left by an unmounted file system is a
    // folder too, and listing it as the root would report everything as deleted.
    if (identity && (!rootIdentity_ || *identity == *rootIdentity_)) {
        rootIdentity_ = identity;  // a root that was missing at start is taken as it comes
        if (rootLost_) logInfo(LogCategory::Mirror) << "Watched folder " << root_ << " is back";
        rootLost_ = false;
        return true;
    }
    if (!rootLost_) {
        if (!identity) {
            logWarning(LogCategory::Mirror)
                << "Watched folder " << root_ << " is missing or no folder; its changes are reported "
                << "once it returns";
        } else {
            logWarning(LogCategory::Mirror)
                << "Watched folder " << root_ << " is no longer the folder watched at start (its file "
                << "system was unmounted or it was replaced); nothing is reported from it";
        }
    }
    rootLost_ = true;
    return false;
}

DirWatcher::Rescanned DirWatcher::rescan(const std::filesystem::path& dir,
                                         std::vector<std::filesystem::path>* subfolders) {
    Rescanned rescanned;
    const bool isRoot = dir.native() == root_.native();
    std::vector<DirListingEntry> listed;
    rescanned.result =
        listDirectory(dir, isRoot, isRoot && rootIdentity_ ? &*rootIdentity_ : nullptr, listed);
    // A root that is not there is never read as an empty folder.
    if (isRoot && rescanned.result == ListingResult::Missing) rescanned.result = ListingResult::Failed;
    if (rescanned.result == ListingResult::Failed) return rescanned;  // the snapshot stays as it was

    const std::string key = toNarrowString(dir);
    if (rescanned.result == ListingResult::Missing) {
        // Its entries are gone with it; its parent reports it and forgets them.
        if (const auto known = snapshot_.find(key); known != snapshot_.end()) {
            for (auto& [name, entry] : known->second) entry.state = kDeleted;
        }
        return rescanned;
    }
    EntryMap& entries = snapshot_[key];
    // Each known entry starts out as deleted, and a readable name in the listing then overwrites
    // its mark. What still says kDeleted after the loop is gone.
    for (auto& [name, entry] : entries) entry.state = kDeleted;
    for (DirListingEntry& item : listed) {
        if (isIgnoredFileName(item.name.native()) || !item.statusRead)
            continue;  // unreadable: treated as gone
        auto [slot, inserted] = entries.try_emplace(item.name.native());
        DirWatcherEntry& entry = slot->second;
        if (inserted) {
            entry = DirWatcherEntry{item.kind, item.lastWriteTime, item.size, kCreated, item.kind};
            rescanned.newOrModifiedFolder |= item.kind == 1;
        } else if (entry.kind != item.kind) {
            // reportPath needs the old kind to know whether there is a subtree to forget. When a
            // folder became a file, previousKind is 1 and kind is 2.
            entry.previousKind = entry.kind;
            entry.kind = item.kind;
            entry.lastWriteTime = item.lastWriteTime;
            entry.size = item.size;
            entry.state = kReplaced;
            rescanned.newOrModifiedFolder |= item.kind == 1;
        } else {
            entry.state = kUnchanged;
            // A time or size that cannot be read leaves the known one.
            const bool timeChanged = item.lastWriteTime != -1 && item.lastWriteTime != entry.lastWriteTime;
            const bool sizeChanged = item.size != -1 && item.size != entry.size;
            if (timeChanged || sizeChanged) {
                if (timeChanged) entry.lastWriteTime = item.lastWriteTime;
                if (sizeChanged) entry.size = item.size;
                entry.state = kModified;
                rescanned.newOrModifiedFolder |= item.kind == 1;
            }
        }
        // A link to a folder has kind 2, so the walk does not leave the tree or run in circles
        // through it.
        if (item.kind == 1 && subfolders != nullptr) subfolders->push_back(joinPath(dir, item.name));
    }
    return rescanned;
}

// Walks depth first with its own stack instead of recursion. A parent enters `listed` before its
// subfolders, so the CREATE of a folder comes before the events inside it.
bool DirWatcher::rescanTree(std::vector<std::filesystem::path>& listed) {
    std::vector<std::filesystem::path> pending{root_};
    while (!pending.empty()) {
        if (stopRequested()) return false;
        const std::filesystem::path dir = std::move(pending.back());
        pending.pop_back();
        if (rescan(dir, &pending).result == ListingResult::Listed) listed.push_back(dir);
    }
    return true;
}

void DirWatcher::reportPath(const std::filesystem::path& dir) {
    const auto folder = snapshot_.find(toNarrowString(dir));
    if (folder == snapshot_.end()) return;
    EntryMap& entries = folder->second;
    for (auto it = entries.begin(); it != entries.end();) {
        const std::string& name = it->first;
        DirWatcherEntry& entry = it->second;
        if (entry.state == kUnchanged || isIgnoredFileName(name)) {
            ++it;
            continue;
        }
        const bool wasFolder = entry.state == kDeleted ? entry.kind == 1 : entry.previousKind == 1;
        if (entry.state == kDeleted || entry.state == kReplaced) {
            batch_.push_back(makeEvent(DirWatchEventType::DELETE, dir, name));
            if (wasFolder) {
                const std::filesystem::path path = joinPath(dir, name);
                // Erases only keys at or below the removed folder, so the entries being walked
                // here stay valid. Nothing freshly listed is lost either, because whatever
                // replaced a folder is not a folder.
                forgetSubtree(path);
                directoryRemoved(path);
            }
        }
        if (entry.state == kDeleted) {
            it = entries.erase(it);
            continue;
        }
        if (entry.state == kModified) {
            batch_.push_back(makeEvent(DirWatchEventType::MODIFY, dir, name));
        } else {
            batch_.push_back(makeEvent(DirWatchEventType::CREATE, dir, name));
            if (entry.kind == 1) directoryAdded(joinPath(dir, name));
        }
        ++it;
    }
}

void DirWatcher::forgetSubtree(const std::filesystem::path& dir) {
    const std::string key = toNarrowString(dir);
    // Keys that share a prefix are neighbours in the sorted map, but not all belong to the folder:
    // "/a/b-old" sorts between "/a/b" and "/a/b/x", so it is stepped over instead of ending the
    // loop.
    for (auto it = snapshot_.lower_bound(key); it != snapshot_.end() && it->first.starts_with(key);) {
        it = isSameOrBelow(it->first, key) ? snapshot_.erase(it) : std::next(it);
    }
}

void DirWatcher::rebaseSnapshot(const std::filesystem::path& newRoot) {
    const std::string oldKey = toNarrowString(root_);
    const std::string newKey = toNarrowString(newRoot);
    std::map<std::string, EntryMap> moved;
    for (auto& [key, entries] : snapshot_) {
        std::string target = key;
        if (isSameOrBelow(key, oldKey)) {
            directoryRemoved(toWidePath(key));
            // When "/old" moves to "/new", the key "/old/a" keeps its "/a" and becomes "/new/a".
            // Keys outside the old root are carried over unchanged.
            target = newKey + key.substr(oldKey.size());
            directoryAdded(toWidePath(target));
        }
        moved.insert_or_assign(std::move(target), std::move(entries));
    }
    snapshot_ = std::move(moved);
}

}  // namespace nimbora
