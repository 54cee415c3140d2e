/*
 * Starts mounts, runs pause, cancel and remove commands on detached threads, and shuts the core
 * down in order. Two process-wide records tie these together: the mount threads counted per
 * folder, which keep coreMount from starting a second mount, and the count of running remove
 * commands, which coreShutdown waits for. Each has its own mutex and condition variable.
 * installMountTracking has to run before the first mount, since the per-folder counts are kept by
 * the wrapper it installs around the drive's body.
 */
#include "core/facade/CoreCommands.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "core/drive/DriveMount.h"
#include "core/facade/CoreStart.h"
#include "core/runtime/FilesystemInfo.h"
#include "core/runtime/Log.h"
#include "core/runtime/MountRequest.h"
#include "core/runtime/SafeSingleton.h"
#include "core/session/ConfigStore.h"
#include "core/session/FolderRecords.h"
#include "core/session/OpenFilesystem.h"

namespace nimbora {
namespace {

ConfigStore& commandStore() {
    return *SafeSingleton<ConfigStore>::instance();
}

// The mount threads of each folder: asked for by coreMount and not yet begun, or running the
// drive's body. Kept for the process: detached mount threads reach it until they end.
struct MountThreads {
    std::mutex mutex;
    std::condition_variable ended;         // with mutex; a folder's last thread ended
    std::map<std::string, int> requested;  // guarded by mutex; threads asked for, not begun
    std::map<std::string, int> running;    // guarded by mutex; threads inside the body
};

MountThreads& mountThreads() {
    static auto* const threads = new MountThreads();
    return *threads;
}

bool mountThreadOf(MountThreads& threads, const std::string& uuid) {
    return threads.requested.count(uuid) != 0 || threads.running.count(uuid) != 0;
}

// Erases the entry once its count reaches 0, because mountThreadOf tests whether the key is
// present and does not look at the number. A uuid without an entry is ignored.
void dropOne(std::map<std::string, int>& counts, const std::string& uuid) {
    const auto found = counts.find(uuid);
    if (found == counts.end()) return;
    if (--found->second <= 0) counts.erase(found);
}

// The body the drive installed, which trackedMountThreadMain runs.
std::atomic<MountThreadMain> drivenMountBody{nullptr};

// Moves the folder from requested to running under one lock, so nobody can see it in neither map
// while its mount is on the way. With no body installed the thread ends at once and its count is
// dropped again.
void trackedMountThreadMain(const MountParms& parms) {
    MountThreads& threads = mountThreads();
    {
        std::lock_guard lock(threads.mutex);
        dropOne(threads.requested, parms.uuid);
        ++threads.running[parms.uuid];
    }
    // The count is dropped when the scope ends, after the body has returned. Waiters are woken
    // after the lock is released, so they can take the mutex straight away.
    struct EndOfThread {
        MountThreads& threads;
        const std::string& uuid;
        ~EndOfThread() {
            {
                std::lock_guard lock(threads.mutex);
                dropOne(threads.running, uuid);
            }
            threads.ended.notify_all();
        }
    } end{threads, parms.uuid};
    if (const MountThreadMain body = drivenMountBody.load()) body(parms);
}

// Remove commands still running; the shutdown waits a little for them.
struct RunningCommands {
    std::mutex mutex;
    std::condition_variable ended;  // with mutex; the count fell to 0
    int count = 0;                  // guarded by mutex
};

RunningCommands& runningCommands() {
    static auto* const commands = new RunningCommands();
    return *commands;
}

// Counts one command for as long as the object lives. The destructor wakes the shutdown only when
// the count reaches 0, which is the condition it waits for; copying is barred because a copy would
// lower the count twice for one increase.
class RunningCommandScope {
  public:
    RunningCommandScope() {
        std::lock_guard lock(runningCommands().mutex);
        ++runningCommands().count;
    }
    ~RunningCommandScope() {
        bool idle = false;
        {
            std::lock_guard lock(runningCommands().mutex);
            idle = --runningCommands().count <= 0;
        }
        if (idle) runningCommands().ended.notify_all();
    }
    RunningCommandScope(const RunningCommandScope&) = delete;
    RunningCommandScope& operator=(const RunningCommandScope&) = delete;
};

// The order matters: the folder is marked Removing and the configuration saved before its record
// goes, and Removed is announced only afterwards. checkCloudifyCollision skips folders in either
// state. The scope object spans all steps, so coreShutdown can give them time to finish.
void removeFolder(const std::string& uuid) {
    RunningCommandScope running;
    setFilesystemStateAndNotify(uuid, FileSystemState_Removing);
    commandStore().saveConfig();
    removeFilesystemRecord(uuid, false);
    setFilesystemStateAndNotify(uuid, FileSystemState_Removed);
    commandStore().syncConfig(nullptr, "", false);
}

struct ShutdownState {
    std::mutex mutex;   // held for the whole of each coreShutdown
    bool done = false;  // guarded by mutex
};

ShutdownState& shutdownState() {
    static auto* const state = new ShutdownState();
    return *state;
}

}  // namespace

void installMountTracking() {
    // The body is stored before the wrapper is installed; the other way round, a mount thread
    // starting in between would find no body and end without mounting.
    drivenMountBody.store(drive::mountThreadMain);
    setMountThreadMain(trackedMountThreadMain);
}

bool mountThreadRunning(const std::string& uuid) {
    MountThreads& threads = mountThreads();
    std::lock_guard lock(threads.mutex);
    return mountThreadOf(threads, uuid);
}

bool waitForMountThreadEnd(const std::string& uuid, std::chrono::milliseconds timeout) {
    MountThreads& threads = mountThreads();
    std::unique_lock lock(threads.mutex);
    return threads.ended.wait_for(lock, timeout, [&] { return !mountThreadOf(threads, uuid); });
}

bool coreMount(const std::string& uuid) {
    const std::map<std::string, FilesystemInfo> records = commandStore().getFilesystems();
    const auto found = records.find(uuid);
    if (found == records.end()) return false;
    const FilesystemInfo& record = found->second;

    // A second mount of a folder that is mounted, or on its way, would open a second tree of it
    // beside the first: nothing is started then.
    MountThreads& threads = mountThreads();
    {
        std::lock_guard lock(threads.mutex);
        // Test and count share one lock, so of two simultaneous calls for an unmounted folder the
        // first sets requested to 1 and the second finds the key and returns true without a
        // thread.
        if (record.state == FileSystemState_Mounted || mountThreadOf(threads, uuid)) return true;
        ++threads.requested[uuid];
    }
    // Called without the mutex, which the new thread takes itself. The request is already counted
    // by then; counted later, a fast thread could find nothing to drop and the folder would look
    // as if it were being mounted for good.
    if (!startMountThread(record.description, record.mountPoint, record.manifestBlockId, record.manifestKey,
                          uuid, record.folderType)) {
        {
            std::lock_guard lock(threads.mutex);
            // No thread will take this request over, so it is withdrawn here; otherwise later
            // mounts of the folder would be turned away and waitForMountThreadEnd would run to its
            // timeout.
            dropOne(threads.requested, uuid);
        }
        threads.ended.notify_all();
    }
    return true;
}

bool postCoreCommand(CoreMessages command, const CoreCommandArguments& arguments) {
    try {
        // The thread gets its own copy of the arguments, so the caller's map may go away at once.
        // The false answer covers only a failure to start; the command's own outcome is not
        // reported back.
        std::thread(runCoreCommand, command, arguments).detach();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void runCoreCommand(CoreMessages command, CoreCommandArguments arguments) {
    const auto uuidOf = [&arguments] {
        const auto found = arguments.find("uuid");
        return found == arguments.end() ? std::string() : found->second;
    };
    // An exception leaving a thread's function would end the process, so standard exceptions stop
    // here and are logged.
    try {
        switch (command) {
            case kCoreCommandPause:
                commandStore().toggleCloudifyPause(uuidOf());
                break;
            case kCoreCommandCancel:
                commandStore().cancelCloudify(uuidOf());
                break;
            case kCoreCommandRemove:
                // The folder stays mounted: whoever asks for the removal unmounts it first.
                removeFolder(uuidOf());
                break;
            default:
                break;
        }
    } catch (const std::exception& error) {
        logError(LogCategory::Cloudify)
            << "Core command " << static_cast<int>(command) << " failed: " << error.what();
    }
}

bool coreShutdown(bool forced) {
    ShutdownState& state = shutdownState();
    std::lock_guard shutdown(state.mutex);
    {
        RunningCommands& commands = runningCommands();
        std::unique_lock lock(commands.mutex);
        // The result is ignored on purpose of the time limit: after one second the shutdown goes
        // on even if a remove command still runs.
        commands.ended.wait_for(lock, std::chrono::seconds(1), [&commands] { return commands.count <= 0; });
    }
    if (state.done) return true;

    ConfigStore& store = commandStore();
    bool allUnmounted = true;
    for (const auto& [uuid, mounted] : store.getFilesystemsInState(FileSystemState_Mounted)) {
        FilesystemInfo now;
        // The list was taken before the first unmount, and unmounting can take time, so each
        // folder's state is read again and one no longer mounted is skipped.
        if (!store.getFilesystem(uuid, now) || now.state != FileSystemState_Mounted) continue;
        const std::shared_ptr<OpenFilesystem> tree = store.getVirtualFilesystem(uuid);
        if (!tree) continue;
        try {
            if (!tree->unmount(forced)) {
                logWarning(LogCategory::Drive) << "Shutdown: the folder " << uuid << " refused to unmount";
                allUnmounted = false;
            }
        } catch (const std::exception& error) {
            // The other folders and the core still stop.
            logError(LogCategory::Drive)
                << "Shutdown: the folder " << uuid << " failed while it stopped: " << error.what();
        }
    }
    // If one of two folders refuses an unforced shutdown, the other has still been asked to
    // unmount, and done stays false so that a later call tries again. A folder that threw does not
    // count as a refusal.
    if (!allUnmounted && !forced) return false;
    stopCore();
    state.done = true;
    return true;
}

}  // namespace nimbora
