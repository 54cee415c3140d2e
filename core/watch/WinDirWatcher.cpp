/*
 * Drives the base class's snapshot comparison from one thread that waits on inotify notifications,
 * a wake-up descriptor and the tick clock. Notifications are turned into folders and filed with
 * queueDirectory; a later tick's flush compares them and calls back into the hooks here, which
 * keep the watches in step with the snapshot. The state of a running watch lives in Internal,
 * which is built by start and destroyed by stop once the thread is joined. Folders without a watch
 * are counted, and that count shortens the interval between full rescans.
 */
#include "core/watch/WinDirWatcher.h"

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>

#include "core/runtime/CoreThreadGroups.h"
#include "core/runtime/Log.h"
#include "core/runtime/PathText.h"
#include "platform/files/DescriptorFiles.h"
#include "platform/files/SystemError.h"
#include "platform/watch/DirectoryNotifier.h"
#include "platform/watch/InotifyLimits.h"
#include "platform/watch/WakeEvent.h"

namespace nimbora {
namespace {

// Reads per wake-up before the thread looks at its clock and its wake-up descriptor again.
constexpr int kReadsPerWake = 16;

// The text of a path's parent: up to its last separator ("/" for a name right below the root of
// the file system, nothing for a bare name).
std::string_view parentText(std::string_view path) {
    // The result points into the argument's text, so it must not outlive it.
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return {};
    return path.substr(0, slash == 0 ? 1 : slash);
}

// False also when the status cannot be read, as for a path that is already deleted. A link to a
// folder is no folder here, as in the snapshot.
bool isFolderNoFollow(const std::filesystem::path& path) {
    ItemStatus status;
    return statusOf(path, status, Links::kTakenAsThemselves) && status.kind == ItemKind::kFolder;
}

// Does not look at limitLogged: callers test and set it, or each retry would log the same limit
// again.
void logLimit(const inotify::LimitHit& hit, const char* what) {
    logWarning(LogCategory::Mirror) << "Cannot watch " << hit.folder << ": the limit of " << hit.limit
                                    << " inotify " << what << " is reached (" << hit.limitFile
                                    << "); changes there are found by full rescans every 15 ticks";
}

}  // namespace

// Its presence means "watching", even when no thread could be started. The thread holds a
// reference to it, so it may be destroyed only after the join.
struct WinDirWatcher::Internal {
    std::unique_ptr<inotify::WakeEvent> wake;  // null when the system refused one: no thread runs then
    // Null while the system refuses a notification descriptor. Used by the owner's thread in start,
    // then by the watch thread only.
    std::unique_ptr<inotify::DirectoryNotifier> notifier;
    std::thread thread;
    bool limitLogged = false;  // watch thread: a limit was logged and watches are still missing

    std::mutex tickMutex;
    std::condition_variable tickRan;   // with tickMutex
    // The two counters work as tickets: a request raises ticksRequested and waits until ticksRun
    // has caught up with the number it got.
    std::uint64_t ticksRequested = 0;  // guarded by tickMutex
    std::uint64_t ticksRun = 0;        // guarded by tickMutex
    bool ended = false;                // guarded by tickMutex: the thread has left its loop
};

bool pushOSUpdatePath(const std::filesystem::path& path) {
    return OSUpdateThread_ThreadGroup::queue()->tryPush(std::make_shared<std::filesystem::path>(path));
}

// The base is initialised first, from a copy of the path, so the path can still be moved into
// watchPath_ afterwards.
WinDirWatcher::WinDirWatcher(std::filesystem::path path, DirWatcherSettings settings)
    : DirWatcher(path, settings.registry), watchPath_(std::move(path)), settings_(settings) {}

// The thread calls virtual methods and uses members of this class, so it must be joined here,
// before the base destructor runs.
WinDirWatcher::~WinDirWatcher() {
    stop();
}

void WinDirWatcher::start(const std::filesystem::path& path) {
    if (internal_) {
        logWarning(LogCategory::Mirror)
            << "Directory watcher of " << root() << " is already watching; start ignored";
        return;
    }
    if (!path.empty()) watchPath_ = path;
    // internal_ is still null here, so hooks called for snapshot changes return at once;
    // openNotifier walks the tree for the watches instead. Without quietStart the path is always
    // passed, so an empty snapshot stays empty and the first processing reports the folder's
    // entries as CREATE.
    startWatching(path.empty() && settings_.quietStart ? std::filesystem::path() : watchPath_);

    auto internal = std::make_unique<Internal>();
    try {
        internal->wake = std::make_unique<inotify::WakeEvent>();
    } catch (const std::system_error& e) {
        logError(LogCategory::Mirror)
            << "Directory watcher of " << root() << " cannot run its thread: " << e.what();
    }
    // The watches are placed before the thread exists, so the notifier is never used by two
    // threads at once.
    if (internal->wake) openNotifier(*internal);
    // Must be set before the thread starts, because the hooks that flush calls on that thread
    // reach the notifier through internal_.
    internal_ = std::move(internal);
    if (internal_->wake) {
        try {
            internal_->thread = std::thread(&WinDirWatcher::threadLoop, this, std::ref(*internal_));
        } catch (const std::system_error& e) {
            logError(LogCategory::Mirror)
                << "Directory watcher of " << root() << " cannot start its thread: " << e.what();
        }
    }
    // The full rescan also finds what changed after the snapshot was taken but before the watches
    // were in place.
    queueDirectory(root(), true);
}

void WinDirWatcher::stop() {
    if (!internal_) return;
    // The flag is set before the signal, so the woken thread finds it. The null event is pushed
    // after the join and thus follows whatever the last processing reported.
    requestStop();
    if (internal_->wake) internal_->wake->signal();
    if (internal_->thread.joinable()) internal_->thread.join();
    internal_.reset();
    pushEvent(nullptr);
}

void WinDirWatcher::directoryAdded(const std::filesystem::path& path) {
    // Without a notifier nothing is lost: once beforeProcessing manages to open one, openNotifier
    // walks the whole tree.
    if (!internal_ || !internal_->notifier) return;
    // Each new folder of the snapshot is reported by itself: one watch each.
    if (const auto hit = internal_->notifier->watchFolder(path); hit && !internal_->limitLogged) {
        logLimit(*hit, "watches");
        internal_->limitLogged = true;
    }
    noteMissingWatches(*internal_);
}

void WinDirWatcher::directoryRemoved(const std::filesystem::path& path) {
    if (!internal_ || !internal_->notifier) return;
    internal_->notifier->unwatchTree(path);
    noteMissingWatches(*internal_);
}

void WinDirWatcher::ignorePath(const std::string& path) {
    pushEvent(std::make_unique<DirWatcherEvent>(
        DirWatcherEvent{DirWatchEventType::RELOCATE, toWidePath(path), {}}));
}

void WinDirWatcher::queueChangedPaths(const std::vector<std::filesystem::path>& paths) {
    std::vector<std::filesystem::path> folders;
    for (const std::filesystem::path& path : paths) {
        // A path that is already gone fails this test and only its parent is filed, where the
        // comparison finds the deletion.
        if (isFolderNoFollow(path)) folders.push_back(path);
    }
    fileFolders(paths, folders);
}

void WinDirWatcher::fileFolders(const std::vector<std::filesystem::path>& paths,
                                const std::vector<std::filesystem::path>& folders) {
    // A read names a path once for each of its events (created, written, closed): each folder is
    // collected once before it is put in path order.
    std::unordered_set<std::string_view> distinct;
    // The views point into the callers' vectors, which outlive this call. With root /m, the paths
    // /m/a/x (twice) and /m/b and the folder /m/b give /m/a, /m and /m/b, filed as /m, /m/a, /m/b.
    for (const std::filesystem::path& path : paths) distinct.insert(parentText(path.native()));
    for (const std::filesystem::path& folder : folders) distinct.insert(folder.native());
    const std::set<std::filesystem::path> ordered(distinct.begin(), distinct.end());
    for (const std::filesystem::path& folder : ordered) {
        // The root's own events would file its parent, which is not watched.
        if (!pathIsWithin(folder, root())) continue;
        // The result is ignored: a dropped refresh does not keep the folder from being filed.
        pushOSUpdatePath(folder);
        queueDirectory(folder, false);
    }
}

bool WinDirWatcher::tickNow() {
    if (!internal_ || !internal_->thread.joinable()) return false;
    Internal& internal = *internal_;
    std::unique_lock lock(internal.tickMutex);
    // With 4 ticks requested and run, this caller gets ticket 5 and waits until ticksRun is 5. If
    // the thread ends first, the wait ends too and the result is false.
    const std::uint64_t ticket = ++internal.ticksRequested;
    internal.wake->signal();
    internal.tickRan.wait(lock, [&] { return internal.ticksRun >= ticket || internal.ended; });
    return internal.ticksRun >= ticket;
}

void WinDirWatcher::holdNotificationsForTesting(bool hold) {
    holdReads_.store(hold);
    if (!hold && internal_ && internal_->wake) internal_->wake->signal();  // poll the notifications again
}

bool WinDirWatcher::coverageIncomplete() {
    // A null notifier counts as incomplete, since then rescans alone find changes.
    return internal_ && (!internal_->notifier || internal_->notifier->missingCount() > 0);
}

void WinDirWatcher::beforeProcessing() {
    if (!internal_ || !internal_->wake) return;
    Internal& internal = *internal_;
    // Runs on the watch thread through flush, so a refused notifier or watch is tried again at
    // each processing, before the folders are compared.
    if (!internal.notifier) {
        openNotifier(internal);
    } else if (internal.notifier->missingCount() > 0) {
        if (const auto hit = internal.notifier->retryMissing(); hit && !internal.limitLogged) {
            logLimit(*hit, "watches");
            internal.limitLogged = true;
        }
    }
    noteMissingWatches(internal);
}

bool WinDirWatcher::openNotifier(Internal& internal) {
    int error = 0;
    inotify::NotifierOptions options;
    options.watchLimit = settings_.watchLimitForTesting;
    internal.notifier = inotify::DirectoryNotifier::open(root(), &stopFlag(), options, error);
    if (!internal.notifier) {
        if (!internal.limitLogged) {
            if (error == EMFILE) {
                // Also the answer when the process has no descriptor left.
                logLimit({root(), inotify::readLimit(inotify::kMaxUserInstancesFile),
                          inotify::kMaxUserInstancesFile},
                         "instances (or of the process's open files)");
            } else {
                logError(LogCategory::Mirror) << "Cannot watch " << root() << ": " << systemErrorText(error)
                                              << "; changes are found by full rescans every 15 ticks";
            }
            internal.limitLogged = true;
        }
        noteMissingWatches(internal);
        return false;
    }
    // A limit met during the walk is no failure: the notifier stays open and retryMissing takes up
    // the folders left out.
    if (const auto hit = internal.notifier->watchTree(root()); hit && !internal.limitLogged) {
        logLimit(*hit, "watches");
        internal.limitLogged = true;
    }
    noteMissingWatches(internal);
    return true;
}

void WinDirWatcher::noteMissingWatches(Internal& internal) {
    // Without a notifier the root is the one missing folder, standing for the whole tree, hence 1.
    const std::size_t missing = internal.notifier ? internal.notifier->missingCount() : 1;
    if (missing == 0) internal.limitLogged = false;  // a later limit is logged again
    missingWatches_.store(missing);
}

void WinDirWatcher::threadLoop(Internal& internal) {
    try {
        // An exception leaving a thread's function would terminate the process, so it is caught
        // and logged here. Either way ended is set below, or a tickNow caller would wait forever.
        watchUntilStopped(internal);
    } catch (const std::exception& e) {
        logError(LogCategory::Mirror) << "Directory watcher of " << root() << " stopped: " << e.what();
    }
    std::lock_guard lock(internal.tickMutex);
    internal.ended = true;
    internal.tickRan.notify_all();
}

void WinDirWatcher::watchUntilStopped(Internal& internal) {
    using Clock = std::chrono::steady_clock;
    Clock::time_point nextTick = Clock::now() + settings_.tickInterval;
    while (!stopRequested()) {
        // -1 leaves the notifications out of the wait. While reads are held, a readable descriptor
        // would otherwise end every wait at once.
        const int notices = internal.notifier && !holdReads_.load() ? internal.notifier->descriptor() : -1;
        // Rounded up, so that 0.4 ms left waits 1 ms instead of spinning with a zero time-out; an
        // overdue tick gives a negative value, raised to 0 below.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(nextTick - Clock::now());
        const inotify::Readiness ready =
            inotify::waitForActivity(*internal.wake, notices, std::max(left, std::chrono::milliseconds(0)));
        if (stopRequested()) break;
        if (ready.woken) {
            // Cleared before the ticks run, so a signal that arrives meanwhile still ends the next
            // wait.
            internal.wake->clear();
            runRequestedTicks(internal);
        } else if (ready.notices) {
            readNotifications(internal);
        } else if (Clock::now() >= nextTick) {
            runTick(internal);
            // Counted from the end of the tick, so a long processing is not followed by a run of
            // overdue ticks.
            nextTick = Clock::now() + settings_.tickInterval;
        }
    }
}

void WinDirWatcher::runRequestedTicks(Internal& internal) {
    std::unique_lock lock(internal.tickMutex);
    while (internal.ticksRun < internal.ticksRequested && !stopRequested()) {
        // The lock is released during the tick, so other callers can take a ticket meanwhile; the
        // loop then serves them as well.
        lock.unlock();
        runTick(internal);
        lock.lock();
        ++internal.ticksRun;
        internal.tickRan.notify_all();
    }
}

void WinDirWatcher::runTick(Internal& internal) {
    // Flushing comes first, so what the read files is weighed by the next tick and not by this
    // one.
    flush();
    readNotifications(internal);
}

void WinDirWatcher::readNotifications(Internal& internal) {
    if (!internal.notifier || holdReads_.load()) return;
    inotify::Notices notices;
    // Up to 16 reads go into the same notices and are filed together below; a false result ends
    // the loop early.
    for (int i = 0; i < kReadsPerWake && internal.notifier->read(notices); ++i) {
    }
    if (notices.malformed) {
        logError(LogCategory::Mirror)
            << "Directory watcher of " << root() << ": a notification record ran past the end of its "
            << "read; the rest of the read was dropped and the folder will be rescanned";
    }
    if (notices.overflow) {
        logInfo(LogCategory::Mirror) << "Notifications of watched folder " << root()
                                     << " overflowed the kernel's queue; the whole folder will be rescanned";
    }
    if (notices.rootGone) {
        logWarning(LogCategory::Mirror) << "Watched folder " << root() << " was moved away or deleted";
    }
    if (notices.rootUnmounted) {
        logWarning(LogCategory::Mirror) << "The file system of watched folder " << root() << " was unmounted";
    }
    if (notices.limitHit && !internal.limitLogged) {
        logLimit(*notices.limitHit, "watches");
        internal.limitLogged = true;
    }
    // Changes were lost, or the root left: the next processing compares the whole tree (and,
    // while the root is away, waits for it). Filing single folders is moot after lost changes.
    if (notices.overflow || notices.malformed) {
        queueDirectory(root(), true);
    } else {
        fileFolders(notices.changedPaths, notices.changedFolders);
        if (notices.rootGone || notices.rootUnmounted) queueDirectory(root(), true);
    }
    // Last, because the reads may have added or dropped watches.
    noteMissingWatches(internal);
}

}  // namespace nimbora
