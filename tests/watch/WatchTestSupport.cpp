/*
 * Turns watcher events and folder contents into plain strings that tests can compare. A collector
 * thread takes events from the watcher, records each as a type and a relative path, and wakes the
 * tests waiting on the record. Two listings of a tree, taken before and after a change, yield the
 * expected events in the same form. Log lines are caught through the process's log sink and
 * searched by text. The record and the caught lines each sit behind a mutex.
 */
#include "tests/watch/WatchTestSupport.h"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "core/runtime/FileHelpers.h"
#include "core/watch/IgnoredFileName.h"

namespace nimbora::test {

std::string describe(const DirWatcherEvent& event, const std::filesystem::path& base) {
    const std::string path = joinPath(event.directory, event.name).native();
    // The slash keeps a base of /tmp/a from matching /tmp/ab/x. A path outside the base, or the
    // base itself, is written in full.
    const std::string prefix = base.native() + "/";
    const std::string relative = path.starts_with(prefix) ? path.substr(prefix.size()) : path;
    const std::string type = event.type == DirWatchEventType::RELOCATE
                                 ? "RELOCATE"
                                 : dirWatchEventName(static_cast<int>(event.type));
    return type + " " + relative;
}

// The thread starts during member initialisation and uses the mutex, the condition and the record,
// so thread_ must be declared after them in the class.
EventCollector::EventCollector(DirWatcher& watcher, GlobalShutdownRegistry& registry,
                               std::filesystem::path base)
    : watcher_(watcher), registry_(registry), base_(std::move(base)), thread_([this] { run(); }) {}

EventCollector::~EventCollector() {
    // The shutdown must come before the join, as run() returns only when it gets no event and the
    // registry is shutting down.
    registry_.shutdownAll();
    thread_.join();
}

void EventCollector::run() {
    for (;;) {
        std::unique_ptr<DirWatcherEvent> event = watcher_.nextEvent();
        if (!event && registry_.isShuttingDown()) return;
        // Locked only after the event has arrived; held across nextEvent, the lock would block
        // readers while the watcher is quiet. A null event outside a shutdown is recorded as
        // "END".
        std::lock_guard lock(mutex_);
        record_.push_back(event ? describe(*event, base_) : "END");
        changed_.notify_all();
    }
}

std::vector<std::string> EventCollector::waitFor(
    const std::function<bool(const std::vector<std::string>&)>& done, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    // Reaching the limit is no error: the record so far is returned, and the caller's comparison
    // shows what is missing.
    changed_.wait_for(lock, limit, [&] { return done(record_); });
    return record_;
}

std::vector<std::string> EventCollector::waitForCount(std::size_t count) {
    return waitFor([count](const std::vector<std::string>& record) { return record.size() >= count; });
}

std::vector<std::string> EventCollector::record() const {
    std::lock_guard lock(mutex_);
    return record_;
}

CapturedLog::CapturedLog() {
    // The sink points to this object, which must stay in place until the destructor restores the
    // previous sink. Nested captures must end in reverse order.
    previous_ = setLogSink([this](LogLevel, std::string_view line) {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(line);
    });
}

CapturedLog::~CapturedLog() {
    setLogSink(std::move(previous_));
}

std::vector<std::string> CapturedLog::linesWith(const std::vector<std::string>& parts) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> found;
    for (const std::string& line : lines_) {
        if (std::all_of(parts.begin(), parts.end(),
                        [&](const std::string& part) { return line.find(part) != std::string::npos; })) {
            found.push_back(line);
        }
    }
    return found;
}

TreeListing listTree(const std::filesystem::path& root) {
    TreeListing listing;
    for (auto it = std::filesystem::recursive_directory_iterator(root); it != std::filesystem::end(it);
         ++it) {
        if (isIgnoredFileName(it->path().filename().native())) continue;
        struct stat status {};
        // lstat describes a link itself and not its target. An entry that vanished since the walk
        // found it is left out.
        if (::lstat(it->path().c_str(), &status) != 0) continue;
        ListedEntry entry;
        entry.folder = S_ISDIR(status.st_mode);
        // Whole nanoseconds, so two writes within one second still differ: 2 s and 5 ns become
        // 2000000005.
        entry.mtime = status.st_mtim.tv_sec * 1'000'000'000LL + status.st_mtim.tv_nsec;
        entry.size = status.st_size;
        listing[std::filesystem::relative(it->path(), root).native()] = entry;
    }
    return listing;
}

std::vector<std::string> expectedEvents(const TreeListing& before, const TreeListing& after,
                                        const std::string& prefix) {
    const auto folderIn = [](const TreeListing& listing, const std::filesystem::path& path) {
        const auto it = listing.find(path.native());
        return it != listing.end() && it->second.folder;
    };
    std::vector<std::string> events;
    // Folders are compared like files: one that gained a file usually has a new mtime and gives a
    // MODIFY beside the file's CREATE. A path that changed between file and folder gives a DELETE
    // and a CREATE.
    for (const auto& [path, entry] : after) {
        const auto old = before.find(path);
        if (old == before.end()) {
            events.push_back("CREATE " + prefix + path);
        } else if (old->second.folder != entry.folder) {
            events.push_back("DELETE " + prefix + path);
            events.push_back("CREATE " + prefix + path);
        } else if (old->second.mtime != entry.mtime || old->second.size != entry.size) {
            events.push_back("MODIFY " + prefix + path);
        }
    }
    // A folder that went is reported, not what it held.
    for (const auto& [path, entry] : before) {
        const std::filesystem::path parent = std::filesystem::path(path).parent_path();
        // If folder a went with a/b.txt inside, only "DELETE a" is expected. The same holds if a
        // is now a file. Top-level paths have an empty parent and always count.
        const bool parentStayed = parent.empty() || (folderIn(before, parent) && folderIn(after, parent));
        if (!after.contains(path) && parentStayed) events.push_back("DELETE " + prefix + path);
    }
    // Sorting drops the order of events, so a collected record has to be sorted too before it is
    // compared.
    return sorted(std::move(events));
}

std::vector<std::string> sorted(std::vector<std::string> items) {
    std::sort(items.begin(), items.end());
    return items;
}

}  // namespace nimbora::test
