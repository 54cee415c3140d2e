// The platform-independent half of the directory watcher of one mirrored folder.
//
// It keeps a snapshot of the folder: for every folder below the root, each entry's name, kind,
// modification time (nanoseconds) and size. The platform half files the folders it learns have
// changed (queueDirectory) and runs one tick (flush) every tick interval. A tick processes what
// is filed once a tick has passed without new filings, or after 7 deferred ticks: the filed
// folders are rescanned one level deep and their differences from the snapshot are reported as
// events. More than 100 filings, or a new or modified subfolder met by a one-level rescan, make
// the next processing a full rescan of the tree, and so do 61 ticks without a processing (15 while
// the platform half misses watches), which also catches changes that notifications missed.
//
// Keys are the exact bytes of paths and names, so "a" and "A" are two entries and a rename in case
// only is a DELETE and a CREATE. A link is an entry of kind 2 and never entered. While the root is
// missing, is no folder, or is another folder than the one watched at start (its file system was
// unmounted), processings report nothing and keep the snapshot; the full rescan once it is back
// reports the real differences.
//
// Threads: the watch thread runs queueDirectory and flush; start runs on the owner's thread while
// no watch thread runs; nextEvent on the consumer's. The event queue, registered with a shutdown
// registry for the life of the watcher, is the only hand-over.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/runtime/GlobalShutdownListenerRegistration.h"
#include "core/watch/DirListing.h"
#include "core/watch/DirWatcherEvent.h"

namespace nimbora {

// One entry of a folder in the snapshot, under its name.
struct DirWatcherEntry {
    int kind = 2;                     // 1 a folder, 2 anything else
    std::int64_t lastWriteTime = -1;  // nanoseconds since 1970-01-01 UTC; -1 when it could not be read
    std::int64_t size = -1;           // -1 when it could not be read
    int state = 0;                    // outcome of the latest comparison (see DirWatcher.cpp)
    int previousKind = 2;             // the kind before the latest comparison, for a replaced entry
};

class DirWatcher {
  public:
    // `registry` (the process-wide one when null) must outlive the watcher.
    explicit DirWatcher(std::filesystem::path root, GlobalShutdownRegistry* registry = nullptr);
    // Releases the event queue, which leaves the registry and is shut down.
    virtual ~DirWatcher();

    DirWatcher(const DirWatcher&) = delete;
    DirWatcher& operator=(const DirWatcher&) = delete;

    // The next event; waits while none is queued. Null at the end of a watch (stop) and, at once,
    // once the queue has been shut down, even with events left in it.
    virtual std::unique_ptr<DirWatcherEvent> nextEvent();
    // startWatching here.
    virtual void start(const std::filesystem::path& path);
    // Nothing here.
    virtual void stop();
    // Takes the folder as it is now into the snapshot, reporting nothing; only while not
    // watching. The next start without a path keeps that snapshot instead of taking one: its
    // first processing reports what changed in between.
    void takeSnapshot();
    // Queues an event of kind NONE, which reports no change and only wakes the consumer. Any thread.
    void wakeConsumer();
    // Called when the snapshot gains or loses a folder; nothing here.
    virtual void directoryAdded(const std::filesystem::path& path);
    virtual void directoryRemoved(const std::filesystem::path& path);

    // Files a changed folder, or with `fullRescan` a rescan of the whole tree.
    void queueDirectory(const std::filesystem::path& path, bool fullRescan);
    // One tick: decides whether to process what is filed, and does it.
    void flush();

    // The watched folder. Changes only in start.
    const std::filesystem::path& root() const { return root_; }
    // Full rescans that ran to their end.
    std::uint64_t fullRescanCount() const { return fullRescans_.load(); }

  protected:
    // With a path: the snapshot is moved onto it (the folder was moved) and it becomes the root.
    // Without: the snapshot is brought up to date with the root, reporting nothing. Either way the
    // root's identity is taken and a stop request is cleared.
    void startWatching(const std::filesystem::path& path);
    // Makes a running rescan end after the folder it is in; processing then reports what it rescanned.
    void requestStop() { stopRequested_.store(true); }
    bool stopRequested() const { return stopRequested_.load(); }
    const std::atomic<bool>& stopFlag() const { return stopRequested_; }
    // Queues one event (a null one ends a watch); discarded after the queue's shutdown.
    void pushEvent(std::unique_ptr<DirWatcherEvent> event);
    // True while changes may go unnoticed (watches missing): full rescans then come every 15 ticks.
    virtual bool coverageIncomplete() { return false; }
    // Runs before each processing that finds the root in place.
    virtual void beforeProcessing() {}
    // `path` is `ancestor` or lies below it.
    static bool pathIsWithin(const std::filesystem::path& path, const std::filesystem::path& ancestor);

  private:
    using EntryMap = std::unordered_map<std::string, DirWatcherEntry>;  // by the name's exact bytes

    struct Rescanned {
        ListingResult result = ListingResult::Failed;
        bool newOrModifiedFolder = false;
    };

    // Compares one folder with the snapshot; its subfolders go to `subfolders` when given.
    Rescanned rescan(const std::filesystem::path& dir, std::vector<std::filesystem::path>* subfolders);
    // Rescans the whole tree; the folders listed go to `listed`. False when a stop cut it short.
    bool rescanTree(std::vector<std::filesystem::path>& listed);
    // Turns the folder's comparison outcome into events (appended to batch_).
    void reportPath(const std::filesystem::path& dir);
    void rebaseSnapshot(const std::filesystem::path& newRoot);
    void forgetSubtree(const std::filesystem::path& dir);
    // True when the root is the folder watched; logs when that changes.
    bool rootInPlace();
    void process();

    std::filesystem::path root_;  // written only by start, while no watch thread runs
    std::shared_ptr<GlobalShutdownListenerRegistration<DirWatcherEventQueue>> eventQueue_;
    std::atomic<bool> stopRequested_{false};
    std::atomic<std::uint64_t> fullRescans_{0};

    // Recursive: the hooks that flush calls may file folders again.
    std::recursive_mutex mutex_;
    // Guarded by mutex_:
    std::map<std::string, EntryMap> snapshot_;  // by folder path; ordered, so a subtree is a range
    std::set<std::filesystem::path> pendingDirectories_;
    bool fullRescanPending_ = false;
    std::uint64_t changeCount_ = 0;
    std::uint64_t lastChangeCount_ = 0;
    int waitTicks_ = 0;
    int eventCount_ = 0;
    int ticks_ = 0;
    std::optional<FolderIdentity> rootIdentity_;
    bool rootLost_ = false;       // the last processing found the root missing or replaced
    bool snapshotTaken_ = false;  // takeSnapshot ran since the last start
    std::vector<std::unique_ptr<DirWatcherEvent>> batch_;  // the events of the running processing
};

}  // namespace nimbora
