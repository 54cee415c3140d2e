// The patch broadcaster (UUIDSyncThread) of this process against the local service: open folders
// of the signed-in account change, and what the worker sends, and when, is recorded through its
// test hooks and read back from the service's transcripts.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/cloudify/UUIDSyncThread.h"
#include "core/model/DataStructures.pb.h"
#include "core/model/MessageCodec.h"
#include "core/runtime/CoreThreadGroups.h"
#include "core/runtime/RunningWorkerCount.h"
#include "core/runtime/SafeSingleton.h"
#include "core/session/ConfigStore.h"
#include "core/vfs/VirtualFilesystem.h"
#include "tests/support/core/OwnProcess.h"
#include "tests/vfs/VfsTestService.h"

namespace nimbora::patch_broadcast_test {
namespace {

namespace nds = NimboraDataStructures;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::VfsTestService;

constexpr auto kPatience = 30s;  // many times a round of the worker, for sanitizer builds

// Registered before main() adds the environment that stops the core's workers, so torn down after
// it: the ended broadcaster goes, with its finished thread.
class BroadcasterRelease final : public ::testing::Environment {
  public:
    void TearDown() override { releaseEndedUUIDSyncThread(); }
};
::testing::Environment* const broadcasterRelease =
    ::testing::AddGlobalTestEnvironment(new BroadcasterRelease);

ConfigStore& store() {
    return *SafeSingleton<ConfigStore>::instance();
}

// One send of the worker for a folder: a patch (with the uuids it carries) or a manifest upload.
struct Send {
    Clock::time_point at;
    bool patch = false;
    std::set<std::string> entries;
    std::set<std::string> deletions;
};

// Records the worker's sends for one folder while alive; the worker's own timing unless told.
class SendRecorder {
  public:
    explicit SendRecorder(std::string folder, UUIDSyncThreadTesting testing = {})
        : folder_(std::move(folder)) {
        testing.beforeSend = [this](const std::string& folder, bool patch, const std::string& bytes) {
            if (folder != folder_) return;
            Send send{Clock::now(), patch, {}, {}};
            if (patch) {
                nds::UUIDFilesystemUpdate update;
                EXPECT_TRUE(model::parseMessage(update, bytes));
                for (const auto& entry : update.manifestentries()) send.entries.insert(entry.uuid());
                for (const auto& deletion : update.deletelist()) send.deletions.insert(deletion.uuid());
            }
            std::lock_guard lock(mutex_);
            sends_.push_back(std::move(send));
            changed_.notify_all();
        };
        setUUIDSyncThreadTesting(std::move(testing));
    }
    ~SendRecorder() { setUUIDSyncThreadTesting({}); }

    std::vector<Send> sends() const {
        std::lock_guard lock(mutex_);
        return sends_;
    }
    // Waits (kPatience at most) until `count` sends were made; the sends so far.
    std::vector<Send> waitFor(std::size_t count) const {
        return waitUntil([count](const std::vector<Send>& sends) { return sends.size() >= count; });
    }
    // Waits (kPatience at most) until `done` holds for the sends; the sends so far.
    std::vector<Send> waitUntil(const std::function<bool(const std::vector<Send>&)>& done) const {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, kPatience, [&] { return done(sends_); });
        return sends_;
    }

  private:
    const std::string folder_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Send> sends_;  // guarded by mutex_
};

// A folder of the signed-in account, known to the service and open in the store: /d/f.txt.
class OpenFolder {
  public:
    OpenFolder() : tree(std::make_shared<VirtualFilesystem>()) {
        VfsTestService::service();
        uuid = tree->folderUuid();
        EXPECT_TRUE(store().registerFilesystemHash(uuid));
        auto directory = std::make_shared<VFSEntry>();
        directory->type = kDirectoryEntry;
        dir = tree->createEntry("/d", 0755, directory);
        file = tree->createEntry("/d/f.txt", 0644, nullptr);
        tree->uuidSync().adoptChildren(uuid, *tree);
        store().addVirtualFilesystem(uuid, tree);
        EXPECT_TRUE(startUUIDSyncThread());
    }
    ~OpenFolder() { store().removeVirtualFilesystem(uuid); }

    void change() { tree->markEntryChanged(file, "changed"); }

    std::shared_ptr<VirtualFilesystem> tree;
    std::string uuid;
    VFSEntryPtr dir, file;
};

std::size_t patchesIn(const std::vector<Send>& sends) {
    std::size_t count = 0;
    for (const Send& send : sends) count += send.patch ? 1 : 0;
    return count;
}

struct BroadcastCase {
    const char* name;
    std::function<void()> run;
};

TEST(PatchBroadcastTest, ChangesGoOutAsPatchesThenAsTheWholeManifest) {
    const std::vector<BroadcastCase> cases = {
        {"a folder not seen before is sent in the round that takes its first request",
         [] {
             OpenFolder folder;
             // A long quiet period: only a folder never acted on can be due at once.
             UUIDSyncThreadTesting testing;
             testing.quietPeriod = 6s;
             SendRecorder recorder(folder.uuid, testing);
             const Clock::time_point changed = Clock::now();
             folder.change();
             const std::vector<Send> sends = recorder.waitFor(2);
             ASSERT_EQ(sends.size(), 2u);
             EXPECT_TRUE(sends[0].patch);
             EXPECT_LT(sends[0].at - changed, 5s);
             EXPECT_EQ(sends[0].entries, (std::set<std::string>{folder.dir->uuid, folder.file->uuid}));
             EXPECT_FALSE(sends[1].patch);
             EXPECT_GE(sends[1].at - sends[0].at, 4s) << "the manifest waits for the quiet period";
             EXPECT_TRUE(folder.tree->uuidSync().copyPendingUuids().empty());
         }},
        {"a request with nothing pending still sends a patch, with its time alone, then the manifest",
         [] {
             OpenFolder folder;
             SendRecorder recorder(folder.uuid);
             folder.tree->scheduleUuidSync();
             const std::vector<Send> sends = recorder.waitFor(2);
             ASSERT_EQ(sends.size(), 2u);
             EXPECT_TRUE(sends[0].patch);
             EXPECT_TRUE(sends[0].entries.empty() && sends[0].deletions.empty());
             EXPECT_FALSE(sends[1].patch);
         }},
        {"after a failed broadcast the next patch carries the earlier changes too",
         [] {
             OpenFolder folder;
             SendRecorder recorder(folder.uuid);
             // Enough refusals for the patch, whatever broadcast of an earlier upload comes first.
             VfsTestService::service().hookFail("USER-BROADCAST", 3, "error", "sync");
             folder.change();
             ASSERT_EQ(recorder.waitFor(2).size(), 2u);  // the failed patch, then the manifest
             VfsTestService::service().clearHooks();
             EXPECT_EQ(folder.tree->uuidSync().copyPendingUuids().size(), 2u);
             const VFSEntryPtr added = folder.tree->createEntry("/g.txt", 0644, nullptr);
             folder.tree->markEntryChanged(added, "created");
             const std::vector<Send> sends = recorder.waitFor(3);
             ASSERT_EQ(sends.size(), 3u);
             EXPECT_EQ(sends[2].entries,
                       (std::set<std::string>{folder.dir->uuid, folder.file->uuid, added->uuid}));
             EXPECT_TRUE(folder.tree->uuidSync().copyPendingUuids().empty());
         }},
        {"a closed folder's record goes in one round; opened again, it starts afresh",
         [] {
             OpenFolder folder;
             // Long periods: a folder acted on before is not due again within the case.
             UUIDSyncThreadTesting testing;
             testing.quietPeriod = 120s;
             testing.forcePeriod = 120s;
             SendRecorder recorder(folder.uuid, testing);
             folder.change();
             ASSERT_EQ(recorder.waitFor(1).size(), 1u);
             store().removeVirtualFilesystem(folder.uuid);
             folder.change();
             std::this_thread::sleep_for(3s);  // rounds that find the folder closed
             EXPECT_EQ(recorder.sends().size(), 1u);
             store().addVirtualFilesystem(folder.uuid, folder.tree);
             folder.change();
             const std::vector<Send> sends = recorder.waitFor(2);
             ASSERT_EQ(sends.size(), 2u);
             EXPECT_TRUE(sends[1].patch);
         }},
        {"changes every 1.5 s for 20 s: a patch about every 7 s, one manifest after the last",
         [] {
             OpenFolder folder;
             SendRecorder recorder(folder.uuid);
             const Clock::time_point start = Clock::now();
             Clock::time_point last;
             for (int i = 0; i < 14; ++i) {
                 std::this_thread::sleep_until(start + i * 1500ms);
                 folder.change();
                 last = Clock::now();
             }
             const std::vector<Send> sends = recorder.waitUntil(
                 [](const std::vector<Send>& sends) { return !sends.empty() && !sends.back().patch; });
             ASSERT_FALSE(sends.empty());
             const std::size_t patches = patchesIn(sends);
             EXPECT_GE(patches, 3u);
             EXPECT_LE(patches, 5u);
             for (std::size_t i = 0; i + 1 < sends.size(); ++i) EXPECT_TRUE(sends[i].patch) << i;
             EXPECT_FALSE(sends.back().patch);
             EXPECT_GT(sends.back().at, last);
         }},
    };
    for (const BroadcastCase& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        testCase.run();
    }
}

// The fault of a full queue: the worker waits for a folder's tree lock while the holder of that
// lock changes the folder 300,000 times, more than the queue holds. Every change returns, one
// request waits, and the next patch carries every changed uuid.
TEST(PatchBroadcastTest, ChangesUnderATreeLockNeverWaitForTheWorker) {
    OpenFolder folder;
    std::vector<VFSEntryPtr> files;
    for (int i = 0; i < 3000; ++i) {
        files.push_back(folder.tree->createEntry("/d/many-" + std::to_string(i), 0644, nullptr));
    }
    folder.tree->uuidSync().adoptChildren(folder.uuid, *folder.tree);

    std::mutex mutex;
    std::condition_variable arrived;
    bool atLocks = false;  // guarded by mutex
    UUIDSyncThreadTesting testing;
    testing.beforeFolderLocks = [&](const std::string& uuid) {
        if (uuid != folder.uuid) return;
        std::lock_guard lock(mutex);
        atLocks = true;
        arrived.notify_all();
    };
    SendRecorder recorder(folder.uuid, testing);
    {
        std::unique_lock tree(folder.tree->treeLock());
        folder.change();
        {
            std::unique_lock lock(mutex);
            ASSERT_TRUE(arrived.wait_for(lock, kPatience, [&] { return atLocks; }));
        }
        for (int round = 0; round < 100; ++round) {
            for (const VFSEntryPtr& file : files) folder.tree->markEntryChanged(file, "changed");
        }
        EXPECT_EQ(UUIDSyncThread_ThreadGroup::queue()->size(), 1u);
    }
    // The worker, let in, sends the first request's patch; the waiting request brings another.
    const std::vector<Send> sends = recorder.waitFor(2);
    ASSERT_GE(sends.size(), 1u);
    std::set<std::string> expected{folder.dir->uuid, folder.file->uuid};
    for (const VFSEntryPtr& file : files) expected.insert(file->uuid);
    EXPECT_TRUE(sends[0].patch);
    EXPECT_EQ(sends[0].entries, expected);
    EXPECT_TRUE(folder.tree->uuidSync().copyPendingUuids().empty());
}

// Run in a process of its own: a queue shut down stays shut.
TEST(PatchBroadcastTest, AQueueShutDownInARoundEndsTheWorkerAfterTheDueFolders) {
    if (!test::runsInOwnProcess()) return;
    OpenFolder first;
    OpenFolder second;
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;     // guarded by mutex
    bool release = false;  // guarded by mutex
    UUIDSyncThreadTesting testing;
    testing.quietPeriod = 0ms;  // every folder with something owed is due in every round
    testing.beforeFolderLocks = [&](const std::string& uuid) {
        if (uuid != first.uuid) return;
        std::unique_lock lock(mutex);
        if (held) return;
        held = true;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
    };
    SendRecorder recorder(first.uuid, testing);
    first.change();
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, kPatience, [&] { return held; }));
        // A request that waits, then the queue shut down: the next round's pop fails.
        second.change();
        UUIDSyncThread_ThreadGroup::shutdown();
        release = true;
        changed.notify_all();
    }
    // The round in progress sends the patch; the next finds the queue shut down, still uploads
    // the due manifest, and ends the worker.
    const std::vector<Send> sends = recorder.waitFor(2);
    ASSERT_EQ(sends.size(), 2u);
    EXPECT_TRUE(sends[0].patch);
    EXPECT_FALSE(sends[1].patch);
    const Clock::time_point deadline = Clock::now() + kPatience;
    while (runningWorkerCount() > 0 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(runningWorkerCount(), 0);
    EXPECT_FALSE(second.tree->uuidSync().copyPendingUuids().empty()) << "the waiting request was not served";
}

}  // namespace
}  // namespace nimbora::patch_broadcast_test
