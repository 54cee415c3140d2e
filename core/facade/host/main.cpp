// nimbora-core: runs the core without a GUI. It starts the core, signs in with the demo account
// (DemoAccount.h), mounts every folder of the account once, reports each mount (and each folder
// that fails to mount or stops later, with the reason) and "Ready", then
// "All changes uploaded" once the start's uploads are done and again each time the pending uploads
// fall to none, and stops the core in order on SIGINT or SIGTERM.
//
// SIGINT and SIGTERM (and SIGUSR1, with which the core's callbacks wake this thread) are blocked
// in every thread before the core starts any, and taken only by the main thread's sigtimedwait.
// The callbacks run on core threads: they only queue their message for the main thread.
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <deque>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "core/facade/CoreCommands.h"
#include "core/facade/CoreEntry.h"
#include "core/facade/NimboraCoreUIInterface.h"
#include "core/facade/host/DemoAccount.h"
#include "core/runtime/CoreMessages.h"
#include "core/runtime/SafeSingleton.h"
#include "core/session/ConfigStore.h"
#include "core/vfs/VirtualFilesystem.h"

namespace {

using nimbora::CoreMessage;
using nimbora::CoreMessageArguments;
using nimbora::MountedFilesystemMap;

// How often the pending uploads are counted while nothing else wakes the main thread.
constexpr long kPollNanoseconds = 100'000'000;

struct QueuedMessage {
    int number = 0;
    CoreMessageArguments arguments;
    MountedFilesystemMap folders;
};

std::mutex& queueMutex() {
    static auto* const mutex = new std::mutex;
    return *mutex;
}
std::deque<QueuedMessage>& messageQueue() {
    static auto* const queue = new std::deque<QueuedMessage>;
    return *queue;
}
pthread_t mainThread;

void handOver(QueuedMessage message) {
    {
        std::lock_guard lock(queueMutex());
        messageQueue().push_back(std::move(message));
    }
    pthread_kill(mainThread, SIGUSR1);
}

void onCoreState(int message, CoreMessageArguments arguments) {
    handOver({message, std::move(arguments), {}});
}

void onFilesystems(int message, MountedFilesystemMap folders) {
    handOver({message, {}, std::move(folders)});
}

std::deque<QueuedMessage> takeMessages() {
    std::lock_guard lock(queueMutex());
    return std::exchange(messageQueue(), {});
}

void say(const std::string& line) {
    std::cout << line << std::endl;
}

// True when the folder's drive is mounted at `path` (its root is another file system than the
// folder holding it), or when the folder is mirrored, its mirror exists (its start-up scan then
// counts as pending work) and its local folder is there.
bool presented(const std::string& uuid, const std::string& path) {
    const auto tree = std::dynamic_pointer_cast<nimbora::VirtualFilesystem>(
        nimbora::SafeSingleton<nimbora::ConfigStore>::instance()->getVirtualFilesystem(uuid));
    struct stat root {};
    if (tree && tree->mirrored()) {
        return tree->mirror() != nullptr && !path.empty() && ::stat(path.c_str(), &root) == 0 &&
               S_ISDIR(root.st_mode);
    }
    struct stat parent {};
    const std::string above = path + "/..";
    return !path.empty() && ::stat(path.c_str(), &root) == 0 && ::stat(above.c_str(), &parent) == 0 &&
           root.st_dev != parent.st_dev;
}

// The mounts this run asked for and what became of them.
class Mounts {
  public:
    // A new folder list: each folder not mounted is mounted, once.
    void onFolders(MountedFilesystemMap folders) {
        folders_ = std::move(folders);
        for (const auto& [uuid, folder] : folders_) {
            names_[uuid] = folder.description;
            if (folder.removed || folder.state != nimbora::FileSystemState_NotMounted) continue;
            if (requested_.insert(uuid).second && !nimbora::coreMount(uuid)) {
                say("Folder \"" + folder.description + "\" could not be mounted: it has no record");
                reported_.insert(uuid);
            }
        }
        seenList_ = true;
    }

    // Reports the requested folders of the last list that are mounted and presented now.
    void reportMounted() {
        for (const auto& [uuid, folder] : folders_) {
            if (folder.state != nimbora::FileSystemState_Mounted || requested_.count(uuid) == 0 ||
                reported_.count(uuid) > 0 || !presented(uuid, folder.mountedPath)) {
                continue;
            }
            say("Mounted \"" + folder.description + "\" at " + folder.mountedPath);
            reported_.insert(uuid);
        }
    }

    // A mount that failed, or a folder that stopped after it was reported mounted: either way
    // the user learns why.
    void onMountFailed(const CoreMessageArguments& arguments) {
        const auto uuid = arguments.find("uuid");
        if (uuid == arguments.end()) return;
        const bool mountedBefore =
            requested_.count(uuid->second) > 0 && !reported_.insert(uuid->second).second;
        const std::string what = mountedBefore ? "\" stopped: " : "\" was not mounted: ";
        say("Folder \"" + nameOf(uuid->second, arguments) + what + reasonOf(arguments));
    }

    // Part of a folder is not synced; the rest is.
    void onFolderTooDeep(const CoreMessageArguments& arguments) {
        const auto uuid = arguments.find("uuid");
        if (uuid == arguments.end()) return;
        say("Folder \"" + nameOf(uuid->second, arguments) +
            "\" is partly not synced: " + reasonOf(arguments));
    }

    // True once, when every requested mount has been reported.
    bool becameReady() {
        if (ready_ || !seenList_ || reported_.size() < requested_.size()) return false;
        ready_ = true;
        return true;
    }

  private:
    std::string nameOf(const std::string& uuid, const CoreMessageArguments& arguments) const {
        if (const auto known = names_.find(uuid); known != names_.end()) return known->second;
        const auto given = arguments.find("fsname");
        return given == arguments.end() ? uuid : given->second;
    }
    static std::string reasonOf(const CoreMessageArguments& arguments) {
        const auto why = arguments.find("message");
        return why == arguments.end() ? std::string("no reason given") : why->second;
    }

    MountedFilesystemMap folders_;              // the last list
    std::map<std::string, std::string> names_;  // uuid to description
    std::set<std::string> requested_;
    std::set<std::string> reported_;
    bool seenList_ = false;
    bool ready_ = false;
};

}  // namespace

int main() {
    mainThread = pthread_self();
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGUSR1);
    // Blocked here, before the core makes a thread: every thread inherits the mask.
    if (pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0) {
        std::cerr << "nimbora-core: the signals cannot be blocked" << std::endl;
        return 1;
    }
    nimbora::setCoreStateCallBack(onCoreState);
    nimbora::setCoreFSCallBack(onFilesystems);

    nimbora::NimboraCoreUIInterface core;
    if (!core.initialize(4)) {
        std::cerr << "nimbora-core: the core did not start" << std::endl;
        return 1;
    }
    const std::filesystem::path accountFile = nimbora::demoAccountPath();
    const nimbora::DemoSignIn signIn = nimbora::signInDemoAccount(core, accountFile);
    if (!signIn.signedIn) {
        std::cerr << "nimbora-core: " << signIn.problem << std::endl;
        nimbora::coreShutdown(true);
        return 1;
    }
    say(std::string(signIn.created ? "Registered and signed in" : "Signed in") + " as " + signIn.email +
        " (account file " + accountFile.string() + ")");

    Mounts mounts;
    bool ready = false;
    int pendingBefore = 1;
    bool stopAsked = false;
    const timespec poll{0, kPollNanoseconds};
    for (;;) {
        siginfo_t info{};
        const int taken = sigtimedwait(&signals, &info, &poll);
        if (taken == SIGINT || taken == SIGTERM) {
            if (!stopAsked) say("Stopping");
            if (nimbora::coreShutdown(stopAsked)) break;
            stopAsked = true;
            say("Files are open in a mounted folder; the core keeps running. Signal again to stop anyway.");
        }
        for (QueuedMessage& message : takeMessages()) {
            if (message.number == CoreMessage::FilesystemListChanged) {
                mounts.onFolders(std::move(message.folders));
            } else if (message.number == CoreMessage::MountFailed) {
                mounts.onMountFailed(message.arguments);
            } else if (message.number == CoreMessage::FolderTooDeep) {
                mounts.onFolderTooDeep(message.arguments);
            }
        }
        mounts.reportMounted();
        if (mounts.becameReady()) {
            say("Ready");
            ready = true;
        }
        // Counted as pending until the first count after "Ready", which tells whether the start
        // left anything to upload.
        const int pending = nimbora::countPendingWork();
        if (ready && pendingBefore > 0 && pending == 0) say("All changes uploaded");
        if (ready) pendingBefore = pending;
    }
    say("Stopped");
    return 0;
}
