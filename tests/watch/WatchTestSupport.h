// Helpers of the directory watcher's tests: a consumer that takes the events as the mirror does,
// and listings of a tree to tell which events a change must give.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime/GlobalShutdownRegistry.h"
#include "core/runtime/Log.h"
#include "core/watch/DirWatcher.h"

namespace nimbora::test {

// "CREATE sub/name": the event's type and its path relative to `base`; "RELOCATE <path>".
std::string describe(const DirWatcherEvent& event, const std::filesystem::path& base);

// Takes a watcher's events on a thread of its own, as the mirror does, and records each with
// describe(); a null event (the end of a watch) is recorded as "END" and the thread goes on, since
// a watch may start again. The thread ends when `registry` shuts the event queue down.
class EventCollector {
  public:
    // `watcher` and `registry` (the watcher's) must outlive the collector.
    EventCollector(DirWatcher& watcher, GlobalShutdownRegistry& registry, std::filesystem::path base);
    // Shuts the registry down and joins the thread.
    ~EventCollector();

    EventCollector(const EventCollector&) = delete;
    EventCollector& operator=(const EventCollector&) = delete;

    // Waits until `done` holds for the record (at most `limit`) and returns the record.
    std::vector<std::string> waitFor(const std::function<bool(const std::vector<std::string>&)>& done,
                                     std::chrono::seconds limit = std::chrono::seconds(30));
    // Waits for `count` records.
    std::vector<std::string> waitForCount(std::size_t count);
    std::vector<std::string> record() const;

  private:
    void run();

    DirWatcher& watcher_;
    GlobalShutdownRegistry& registry_;
    std::filesystem::path base_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;  // with mutex_
    std::vector<std::string> record_;  // guarded by mutex_
    std::thread thread_;
};

// Collects the lines of the process's log while it lives.
class CapturedLog {
  public:
    CapturedLog();
    ~CapturedLog();

    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    // The lines that contain every one of `parts`.
    std::vector<std::string> linesWith(const std::vector<std::string>& parts) const;

  private:
    LogSink previous_;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;  // guarded by mutex_
};

// One entry of a tree listing, links not followed.
struct ListedEntry {
    bool folder = false;
    std::int64_t mtime = 0;  // nanoseconds
    std::int64_t size = 0;
};
// Every entry below `root` by its path relative to `root`; the mirror's ignored names left out.
using TreeListing = std::map<std::string, ListedEntry>;
TreeListing listTree(const std::filesystem::path& root);

// The events a full rescan must give for the change from `before` to `after`, with paths
// prefixed by `prefix` (the root's path relative to the collector's base), sorted.
std::vector<std::string> expectedEvents(const TreeListing& before, const TreeListing& after,
                                        const std::string& prefix);

std::vector<std::string> sorted(std::vector<std::string> items);

}  // namespace nimbora::test
