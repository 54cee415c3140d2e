// The file-manager refresher (OSUpdateThread) of this process: changed local paths queued as the
// tree and the drive queue them, and the folders whose windows it asks to refresh, with the time
// of each request.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/cloudify/OSUpdateThread.h"
#include "core/runtime/CoreThreadGroups.h"
#include "core/runtime/RunningWorkerCount.h"
#include "core/vfs/WorkScheduling.h"
#include "platform/shell/ShellNotifications.h"
#include "tests/support/core/OwnProcess.h"
#include "tests/support/core/TempDir.h"

namespace nimbora::os_update_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kPatience = 30s;  // many times a pass of the refresher, for sanitizer builds

// Registered before main() adds the environment that stops the core's workers, so torn down after
// it: the ended refresher goes, with its finished thread.
class RefresherRelease final : public ::testing::Environment {
  public:
    // GoogleTest tears global environments down in the reverse of their registration order, so the
    // one registered first is torn down last.
    void TearDown() override { releaseEndedOSUpdateThread(); }
};
::testing::Environment* const refresherRelease = ::testing::AddGlobalTestEnvironment(new RefresherRelease);

// Records each refresh request with its time.
class TimedRefreshes final : public platform::ShellNotifications {
  public:
    // One request as it arrived; the steady clock makes the difference between two of them a true
    // elapsed time.
    struct Refresh {
        fs::path folder;
        Clock::time_point at;
    };

    // The time is taken under the lock, so the list stays in time order and the first match for a
    // folder is its earliest refresh. Each call wakes waitFor() to check its condition again.
    bool refreshWindows(const fs::path& folder) override {
        std::lock_guard lock(mutex_);
        refreshes_.push_back({folder, Clock::now()});
        changed_.notify_all();
        return true;
    }
    void associationsChanged() override {}

    // The refreshes of `folder` so far.
    std::vector<Clock::time_point> of(const fs::path& folder) const {
        // The copy is in request order and is empty for a folder never refreshed, so a caller that
        // uses front() must have waited for that folder first.
        std::lock_guard lock(mutex_);
        std::vector<Clock::time_point> times;
        for (const Refresh& refresh : refreshes_) {
            if (refresh.folder == folder) times.push_back(refresh.at);
        }
        return times;
    }
    // The folders refreshed so far that lie in `base`.
    std::set<fs::path> within(const fs::path& base) const {
        std::lock_guard lock(mutex_);
        std::set<fs::path> folders;
        for (const Refresh& refresh : refreshes_) {
            // rfind() from position 0 tests only the start of the text, so `base` itself counts
            // too. The set folds repeated refreshes of a folder into one.
            if (refresh.folder.string().rfind(base.string(), 0) == 0) folders.insert(refresh.folder);
        }
        return folders;
    }
    // Waits (kPatience at most) until every folder of `folders` was refreshed.
    bool waitFor(const std::set<fs::path>& folders) const {
        std::unique_lock lock(mutex_);
        // The condition is checked before the first wait, so refreshes recorded before the call
        // count as well. Other folders do not hinder it, which is why the cases compare within()
        // separately. A time-out gives false.
        return changed_.wait_for(lock, kPatience, [&] {
            std::set<fs::path> seen;
            for (const Refresh& refresh : refreshes_) seen.insert(refresh.folder);
            for (const fs::path& folder : folders) {
                if (!seen.contains(folder)) return false;
            }
            return true;
        });
    }

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Refresh> refreshes_;  // guarded by mutex_
};

fs::path makeFolder(const fs::path& path) {
    fs::create_directories(path);
    return path;
}

fs::path makeFile(const fs::path& path) {
    // The temporary stream is closed at the end of this statement, so the file exists before its
    // path is returned and queued. The parent folder must already be there.
    std::ofstream(path) << "x";
    return path;
}

struct RefreshCase {
    const char* name;
    // An ASSERT that fails in here returns from this case only; the loop goes on with the next
    // one.
    std::function<void(TimedRefreshes&, const fs::path& base)> run;
};

// Run in a process of its own: its last case shuts the refresher's queue down for good.
TEST(OSUpdateTest, ChangedPathsRefreshTheFoldersThatShowThem) {
    if (!test::runsInOwnProcess()) return;
    auto refreshes = std::make_shared<TimedRefreshes>();
    // Installed before the refresher starts, so that its first request is recorded too.
    platform::setShellNotifications(refreshes);
    ASSERT_TRUE(startOSUpdateThread());

    const std::vector<RefreshCase> cases = {
        {"ten files made in one folder within a second: at most two refreshes of it",
         [](TimedRefreshes& refreshes, const fs::path& base) {
             const fs::path folder = makeFolder(base / "ten");
             // Ten files 100 ms apart take about 1 s, less than the 2 s between passes, so they
             // can fall into two passes at most: for example file-0 in one and file-1 to file-9 in
             // the next.
             for (int i = 0; i < 10; ++i) {
                 queueOSUpdate(makeFile(folder / ("file-" + std::to_string(i))));
                 std::this_thread::sleep_for(100ms);
             }
             ASSERT_TRUE(refreshes.waitFor({folder}));
             // waitFor() returns at the first refresh; without this rest a surplus one would come
             // after the count.
             std::this_thread::sleep_for(5s);  // two more passes
             EXPECT_LE(refreshes.of(folder).size(), 2u);
             EXPECT_EQ(refreshes.within(base), std::set<fs::path>{folder});
         }},
        {"a deleted file or folder refreshes its parent; a folder that is there, itself",
         [](TimedRefreshes& refreshes, const fs::path& base) {
             const fs::path fileGone = makeFolder(base / "file-gone");
             const fs::path folderGone = makeFolder(base / "folder-gone");
             const fs::path changedFolder = makeFolder(base / "changed-folder" / "inner");
             const fs::path changedFile = makeFolder(base / "changed-file");
             // The folder is made and removed at once, so only its parent is left when the path is
             // queued.
             fs::remove(makeFolder(folderGone / "gone"));
             queueOSUpdate(fileGone / "gone.txt");
             queueOSUpdate(folderGone / "gone");
             queueOSUpdate(changedFolder);
             queueOSUpdate(makeFile(changedFile / "kept.txt"));
             const std::set<fs::path> expected{fileGone, folderGone, changedFolder, changedFile};
             ASSERT_TRUE(refreshes.waitFor(expected));
             // Equality also rules out extra refreshes, such as one of "changed-folder", the
             // parent of the queued "inner".
             EXPECT_EQ(refreshes.within(base), expected);
         }},
        {"two changes queued back to back are refreshed in one pass",
         [](TimedRefreshes& refreshes, const fs::path& base) {
             const fs::path first = makeFolder(base / "first");
             const fs::path second = makeFolder(base / "second");
             // Both paths go in with one call; with two calls a pass could begin between them and
             // take only the first.
             std::vector<std::shared_ptr<fs::path>> batch{std::make_shared<fs::path>(first),
                                                          std::make_shared<fs::path>(second)};
             ASSERT_TRUE(OSUpdateThread_ThreadGroup::queue()->pushAll(batch));
             ASSERT_TRUE(refreshes.waitFor({first, second}));
             // Passes are 2 s apart; the refreshes of one pass follow each other at once.
             EXPECT_LT(refreshes.of(second).front() - refreshes.of(first).front(), 1s);
         }},
        {"a path whose status cannot be read is skipped and the refresher goes on",
         [](TimedRefreshes& refreshes, const fs::path& base) {
             const fs::path loop = base / "loop";
             // A link to itself makes the status lookup below it fail with a loop error, which is
             // different from a path that does not exist.
             fs::create_symlink(loop, loop);
             const fs::path after = makeFolder(base / "after");
             queueOSUpdate(loop / "child");
             queueOSUpdate(after);
             ASSERT_TRUE(refreshes.waitFor({after}));
             // A second path, queued after the first refresh was seen, shows that the thread still
             // takes new work.
             const fs::path later = makeFolder(base / "later");
             queueOSUpdate(later);
             ASSERT_TRUE(refreshes.waitFor({later}));
             EXPECT_EQ(refreshes.within(base), (std::set<fs::path>{after, later}));
         }},
        {"once the queue is shut down the refresher ends after its rest, refreshing nothing more",
         [](TimedRefreshes& refreshes, const fs::path& base) {
             const fs::path refreshed = makeFolder(base / "refreshed");
             queueOSUpdate(refreshed);
             ASSERT_TRUE(refreshes.waitFor({refreshed}));  // the refresher rests now
             const fs::path queued = makeFolder(base / "queued");
             queueOSUpdate(queued);
             // This comes while the refresher rests, so `queued` is still waiting in the queue.
             // The shutdown is final, so this case must stay last.
             OSUpdateThread_ThreadGroup::shutdown();
             const Clock::time_point deadline = Clock::now() + kPatience;
             while (runningWorkerCount() > 0 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
             EXPECT_EQ(runningWorkerCount(), 0);
             // Read after the worker count has dropped to 0, when no late refresh can be added.
             EXPECT_EQ(refreshes.within(base), std::set<fs::path>{refreshed});
         }},
    };
    for (const RefreshCase& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // Each case has its own base folder, because the recorder is shared and keeps the
        // refreshes of earlier cases.
        const test::TempDir base("refresh");
        testCase.run(*refreshes, base.path());
    }
    platform::setShellNotifications(nullptr);
}

}  // namespace
}  // namespace nimbora::os_update_test
