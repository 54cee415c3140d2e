// The directory watcher of one mirrored folder on this system: DirWatcher over inotify, with the
// watch thread that takes the notifications in and runs the ticks.
//
// One watch thread per started watcher. It waits on the notification descriptor and on a wake-up
// descriptor with the time left to the next tick as time-out; notifications are read as they come
// (so that a burst does not overflow the kernel's queue) and each read's folders are filed as
// queueChangedPaths files them, the notifications telling which paths are folders. When the
// time-out comes it runs flush and then reads what is waiting. The wake-up descriptor ends the
// thread (stop) or asks for a tick now (tickNow). After lost notifications (an overflow of the
// kernel's queue) nothing is filed and the next processing is a full rescan. The first processing
// after a start is a full rescan too; on the first start, with the snapshot empty, it reports
// every entry as CREATE, unless the settings ask for a quiet start.
//
// Watches: one per folder, added by walking the tree at start and, for a folder that is created or
// moved in, with its subtree before it is filed. A folder that a limit (or anything else) keeps
// from being watched is missing: missing watches are tried again at each processing, and while
// any is missing, a full rescan comes every 15 ticks instead of 61. A limit is logged once, with
// the folder, the limit and the file that sets it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/watch/DirWatcher.h"

namespace nimbora {

struct DirWatcherSettings {
    std::chrono::milliseconds tickInterval{2000};
    // The registry the event queue is registered with; the process-wide one when null.
    GlobalShutdownRegistry* registry = nullptr;
    // Tests: watches beyond this many fail as if the system's limit were reached; 0 for none.
    std::size_t watchLimitForTesting = 0;
    // True: a start without a new path takes the folder as it is into the snapshot (or keeps the
    // one takeSnapshot took), reporting nothing of what it holds then (its owner brings it in
    // step itself).
    bool quietStart = false;
};

// Puts a copy of `path` on the file-manager refresh queue (OSUpdateThread). Never waits: false
// when the queue is full or shut down, and the refresh is dropped.
bool pushOSUpdatePath(const std::filesystem::path& path);

class WinDirWatcher : public DirWatcher {
  public:
    explicit WinDirWatcher(std::filesystem::path path, DirWatcherSettings settings = {});
    // Stops the watch.
    ~WinDirWatcher() override;

    // Begins watching; a non-empty `path` becomes the folder to watch (the snapshot moves onto it),
    // an empty one keeps the folder. Only while not watching. The first processing is a full rescan.
    void start(const std::filesystem::path& path) override;
    // Ends the watch: a running rescan ends after its folder and still reports what it rescanned,
    // the thread is joined, and a null event wakes the consumer. Does nothing when not watching.
    void stop() override;
    // Watch and stop watching a folder that the snapshot gains or loses.
    void directoryAdded(const std::filesystem::path& path) override;
    void directoryRemoved(const std::filesystem::path& path) override;

    // Posts a RELOCATE event for `path` (UTF-8); the consumer moves the folder there. Any thread.
    void ignorePath(const std::string& path);
    // Files the folders of changed paths: a path that is a folder itself, and every path's parent,
    // each once and in path order, those outside the watched folder left out; each is also queued
    // for a file-manager refresh.
    void queueChangedPaths(const std::vector<std::filesystem::path>& paths);

    // Tests and benchmarks that drive the ticks: runs one tick on the watch thread now and returns
    // once it has run. False when no watch thread runs.
    bool tickNow();
    // Tests: while held, the watch thread reads no notifications, so the kernel's queue fills up.
    void holdNotificationsForTesting(bool hold);
    // Folders without a watch, each standing for the folders below it.
    std::size_t missingWatchCount() const { return missingWatches_.load(); }

  protected:
    bool coverageIncomplete() override;
    void beforeProcessing() override;

  private:
    struct Internal;

    // The watch thread's body: watchUntilStopped, and the end of the thread told to tickNow.
    void threadLoop(Internal& internal);
    void watchUntilStopped(Internal& internal);
    void runRequestedTicks(Internal& internal);
    void runTick(Internal& internal);
    void readNotifications(Internal& internal);
    // Files the parents of `paths` and the `folders` themselves, as queueChangedPaths describes.
    void fileFolders(const std::vector<std::filesystem::path>& paths,
                     const std::vector<std::filesystem::path>& folders);
    // Opens the notification descriptor and watches the tree; false when the system refuses one.
    bool openNotifier(Internal& internal);
    void noteMissingWatches(Internal& internal);

    std::filesystem::path watchPath_;
    DirWatcherSettings settings_;
    std::unique_ptr<Internal> internal_;  // set while watching; used by the watch thread
    std::atomic<bool> holdReads_{false};
    std::atomic<std::size_t> missingWatches_{0};
};

}  // namespace nimbora
