// The core's commands on cloud folders against the local service: the mount request (one mount
// per folder at a time), the unmount, pause, cancel and remove, and the orderly shutdown with a
// real drive. Tests that stop the core, or sign in to an account of their own, run in a process
// of their own.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/drive/DriveMount.h"
#include "core/facade/CoreCommands.h"
#include "core/facade/CoreStart.h"
#include "core/facade/NimboraCoreUIInterface.h"
#include "core/runtime/CoreFolders.h"
#include "core/runtime/GlobalShutdownRegistry.h"
#include "core/runtime/SafeSingleton.h"
#include "core/runtime/UuidGenerator.h"
#include "core/session/ConfigStore.h"
#include "core/vfs/AccountConfiguration.h"
#include "core/vfs/VirtualFilesystem.h"
#include "tests/support/core/OwnProcess.h"
#include "tests/support/core/ScopedEnvironment.h"
#include "tests/support/core/TempDir.h"
#include "tests/support/core/ThreadTestHelpers.h"
#include "tests/support/fuse/FuseTestSupport.h"
#include "tests/support/stores/CoreMessageRecorder.h"
#include "tests/vfs/VfsTestService.h"

namespace nimbora {
namespace core_commands_test {

using test::VfsTestService;
using namespace std::chrono_literals;

ConfigStore& store() {
    return *SafeSingleton<ConfigStore>::instance();
}

// The facade object stops the core when it goes: this one stays for the process.
NimboraCoreUIInterface& facade() {
    static auto* const core = new NimboraCoreUIInterface();
    return *core;
}

std::size_t sentCount(const VfsTestService::TranscriptMark& mark, const std::string& word) {
    std::size_t count = 0;
    for (const std::string& line : VfsTestService::sentSince(mark)) {
        if (line.rfind(word, 0) == 0) ++count;
    }
    return count;
}

FilesystemInfo recordOf(const std::string& uuid) {
    FilesystemInfo record;
    store().getFilesystem(uuid, record);
    return record;
}

bool inState(const std::string& uuid, FileSystemState state) {
    return test::waitUntil([&] { return recordOf(uuid).state == state; }, 60s);
}

class CoreCommandsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        VfsTestService::service();
        store().resetFoldersForTesting();
    }
    void TearDown() override { store().resetFoldersForTesting(); }

    // A record of a folder that is not mounted; `open` files an empty tree for it as well.
    std::string addFolder(bool open) {
        FilesystemInfo record = newFilesystemInfo();
        record.uuid = generateUuidString();
        record.description = "Folder";
        record.mountPoint = "/srv/folder";
        record.active = true;
        store().addFilesystem(record, false);
        if (open) {
            auto tree = std::make_shared<VirtualFilesystem>();
            {
                std::lock_guard lock(tree->treeLock());
                tree->header().uuid = record.uuid;
            }
            store().addVirtualFilesystem(record.uuid, tree);
        }
        return record.uuid;
    }

    // In a process of its own: the product folder in a temporary home, the drive's mount body
    // with its tracking, and a new account signed in, whose two default folders ("My Zededuvi",
    // "My Sync") are returned by description.
    std::map<std::string, std::string> newAccountWithDefaultFolders() {
        environment_ = std::make_unique<test::ScopedEnvironment>(
            std::map<std::string, std::string>{{"NIMBORAHOMEDIR", home_.path().native()}});
        drive::installDriveHooks();
        installMountTracking();
        installAccountConfiguration();
        const std::string email = "commands-" + generateUuidString().substr(0, 8) + "@example.com";
        EXPECT_EQ(core_.registerUser(email, "pass word", "Ann", "Lee", 1, 2, "one", "two"), kAccountCreated);
        EXPECT_EQ(core_.signIn(email, core_.hashPassword("pass word", email)), kSignedIn);
        std::map<std::string, std::string> folders;
        for (const auto& [uuid, record] : store().getFilesystems()) folders[record.description] = uuid;
        return folders;
    }

    NimboraCoreUIInterface& core_ = facade();
    test::TempDir home_{"commands-home"};
    std::unique_ptr<test::ScopedEnvironment> environment_;
};

TEST_F(CoreCommandsTest, AFolderIsMountedOnceWhileItIsMountedOrBeingMounted) {
    if (!test::runsInOwnProcess()) return;
    const std::string sync = newAccountWithDefaultFolders().at("My Sync");
    EXPECT_FALSE(coreMount(generateUuidString())) << "no such folder";

    // The first mount is held at its first request while a second is asked for.
    const auto mark = VfsTestService::mark();
    VfsTestService::service().hookDelay("FS-GET-MANIFEST", 3.0);
    EXPECT_TRUE(coreMount(sync));
    EXPECT_TRUE(mountThreadRunning(sync));
    EXPECT_TRUE(coreMount(sync));
    ASSERT_TRUE(inState(sync, FileSystemState_Mounted));
    ASSERT_TRUE(waitForMountThreadEnd(sync, 60s));  // a mirrored folder's thread ends once it mirrors
    const std::shared_ptr<OpenFilesystem> tree = store().getVirtualFilesystem(sync);
    ASSERT_TRUE(tree);

    // Mounted: asked again, nothing starts and the open tree stays.
    EXPECT_TRUE(coreMount(sync));
    EXPECT_TRUE(waitForMountThreadEnd(sync, 60s));
    EXPECT_EQ(store().getVirtualFilesystem(sync), tree);
    EXPECT_EQ(sentCount(mark, "FS-GET-MANIFEST:"), 1u) << "one mount read the folder";
    EXPECT_EQ(sentCount(mark, "FS-CREATE-HASH:"), 1u);

    // Unmounted, it mounts again with a tree of its own.
    EXPECT_TRUE(core_.unmount(sync, false));
    EXPECT_EQ(recordOf(sync).state, FileSystemState_NotMounted);
    EXPECT_FALSE(store().getVirtualFilesystem(sync));
    EXPECT_TRUE(coreMount(sync));
    ASSERT_TRUE(inState(sync, FileSystemState_Mounted));
    EXPECT_NE(store().getVirtualFilesystem(sync), tree);
    EXPECT_TRUE(core_.unmount(sync, false));
}

TEST_F(CoreCommandsTest, UnmountNeedsAnOpenTree) {
    const std::string closed = addFolder(false);
    const std::string open = addFolder(true);
    struct Case {
        std::string what;
        std::string uuid;
        bool result;
    };
    const std::vector<Case> cases = {
        {"no record", generateUuidString(), false},
        {"a record without an open tree", closed, false},
        {"an open tree", open, true},
    };
    for (const Case& c : cases) EXPECT_EQ(core_.unmount(c.uuid, false), c.result) << c.what;
    EXPECT_FALSE(store().getVirtualFilesystem(open)) << "the unmounted tree is closed";
}

TEST_F(CoreCommandsTest, OnlyThePauseCancelAndRemoveCommandsDoAnything) {
    const std::string uuid = addFolder(true);
    const FilesystemInfo before = recordOf(uuid);
    for (const int command : {0, 4, 5, 99, -1}) {
        const auto mark = VfsTestService::mark();
        test::CoreMessageRecorder recorder;
        runCoreCommand(static_cast<CoreMessages>(command), {{"uuid", uuid}});
        EXPECT_EQ(recordOf(uuid).state, before.state) << command;
        EXPECT_EQ(recordOf(uuid).removed, before.removed) << command;
        EXPECT_TRUE(store().getVirtualFilesystem(uuid)) << command;
        EXPECT_TRUE(recorder.deliveries().empty()) << command;
        EXPECT_TRUE(VfsTestService::sentSince(mark).empty()) << command;
    }
}

TEST_F(CoreCommandsTest, PauseAndCancelReachTheFoldersCloudify) {
    if (!test::runsInOwnProcess()) return;  // it replaces the engine's pause and cancel
    const std::string uuid = addFolder(true);
    std::vector<std::string> calls;
    const auto recordCall = [&calls](const std::string& what) {
        return [&calls, what](const std::shared_ptr<OpenFilesystem>& folder) {
            calls.push_back(what + " " + std::dynamic_pointer_cast<VirtualFilesystem>(folder)->folderUuid());
        };
    };
    store().setCloudifyControl({recordCall("pause"), recordCall("cancel")});
    struct Case {
        CoreMessages command;
        std::string uuid;
        std::vector<std::string> calls;
    };
    const std::vector<Case> cases = {
        {kCoreCommandPause, uuid, {"pause " + uuid}},
        {kCoreCommandCancel, uuid, {"cancel " + uuid}},
        {kCoreCommandPause, generateUuidString(), {}},
        {kCoreCommandCancel, "", {}},
    };
    for (const Case& c : cases) {
        calls.clear();
        runCoreCommand(c.command, {{"uuid", c.uuid}});
        EXPECT_EQ(calls, c.calls) << c.command << " " << c.uuid;
    }
}

TEST_F(CoreCommandsTest, TheRemoveCommandRemovesTheRecordAndLeavesTheFolderOpen) {
    installAccountConfiguration();
    const std::string uuid = addFolder(true);
    test::CoreMessageRecorder recorder;
    // The command thread's body, here on the test's thread: the test ends after the command.
    runCoreCommand(kCoreCommandRemove, {{"uuid", uuid}});
    EXPECT_EQ(recordOf(uuid).state, FileSystemState_Removed);
    // `CoreMessage::FilesystemListChanged` after the removing state, the record's removal and the removed
    // state.
    EXPECT_GE(recorder.count(CoreMessage::FilesystemListChanged), 3u);
    EXPECT_TRUE(recordOf(uuid).removed);
    EXPECT_EQ(recorder.lastFolders().count(uuid), 0u) << "hidden from the GUI";
    EXPECT_TRUE(store().getVirtualFilesystem(uuid)) << "the remove command does not unmount";
}

TEST_F(CoreCommandsTest, ShutdownWithoutMountedFoldersStopsTheCoreOnce) {
    if (!test::runsInOwnProcess()) return;
    std::atomic<int> pauses{0};
    setCoreSleepForTesting([&](std::chrono::milliseconds) { ++pauses; });
    addFolder(true);  // open but not mounted: left alone
    EXPECT_TRUE(coreShutdown(false));
    EXPECT_TRUE(isShuttingDown());
    const int stopPauses = pauses.load();
    EXPECT_GE(stopPauses, 1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(coreShutdown(false));
    EXPECT_TRUE(coreShutdown(true));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "later calls return at once";
    EXPECT_EQ(pauses.load(), stopPauses) << "the core is stopped once";
}

TEST_F(CoreCommandsTest, ARunningRemoveDelaysTheShutdownByAtMostASecond) {
    if (!test::runsInOwnProcess()) return;
    setCoreSleepForTesting([](std::chrono::milliseconds) {});
    installAccountConfiguration();
    const std::string uuid = addFolder(false);
    // The remove ends with the account's configuration fetched from the service: held there.
    VfsTestService::service().hookDelay("CONFIG-GET", 60.0);
    ASSERT_TRUE(postCoreCommand(kCoreCommandRemove, {{"uuid", uuid}}));
    ASSERT_TRUE(test::waitUntil([&] { return recordOf(uuid).state == FileSystemState_Removed; }, 60s));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(coreShutdown(false));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 30s) << "the shutdown does not wait for the remove to end";
}

TEST_F(CoreCommandsTest, ShutdownWithAFileOpenOnAMountedDrive) {
    if (const auto why = test::fuseUnavailableReason()) GTEST_SKIP() << "no drive can be mounted: " << *why;
    if (!test::runsInOwnProcess()) return;
    setCoreSleepForTesting([](std::chrono::milliseconds) {});
    const std::map<std::string, std::string> folders = newAccountWithDefaultFolders();
    const std::string folder = folders.at("My Zededuvi");
    const std::string mirrored = folders.at("My Sync");
    ASSERT_TRUE(coreMount(folder));
    ASSERT_TRUE(coreMount(mirrored));
    ASSERT_TRUE(inState(folder, FileSystemState_Mounted));
    ASSERT_TRUE(inState(mirrored, FileSystemState_Mounted));
    const std::filesystem::path mounted = recordOf(folder).mountedPath;
    test::MountGuard guard(mounted, 120s);
    ASSERT_TRUE(test::waitUntil([&] { return test::isMountPoint(mounted); }, 60s));

    test::ScopedFd open(::open((mounted / "open.txt").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644));
    ASSERT_GE(open.get(), 0);
    EXPECT_FALSE(coreShutdown(false)) << "a file is open on the drive";
    EXPECT_FALSE(isShuttingDown());
    EXPECT_TRUE(test::isMountPoint(mounted));
    EXPECT_EQ(recordOf(folder).state, FileSystemState_Mounted);
    EXPECT_TRUE(std::filesystem::exists(mounted / "open.txt"));
    // The other folder was unmounted all the same.
    EXPECT_EQ(recordOf(mirrored).state, FileSystemState_NotMounted);
    EXPECT_FALSE(store().getVirtualFilesystem(mirrored));

    EXPECT_TRUE(coreShutdown(true));
    EXPECT_TRUE(isShuttingDown());
    EXPECT_FALSE(test::isMountPoint(mounted));
    EXPECT_TRUE(waitForMountThreadEnd(folder, 60s));
}

}  // namespace core_commands_test
}  // namespace nimbora
