// The core's one start and one stop: a second start starts nothing, the stop's bounded wait for
// the workers, concurrent stops, and the move of an older version's data folder at start. The
// stop is for good, so each case runs in a process of its own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/facade/CoreStart.h"
#include "core/facade/NimboraCoreUIInterface.h"
#include "core/runtime/RunningWorkerCount.h"
#include "tests/support/core/OwnProcess.h"
#include "tests/support/core/ScopedEnvironment.h"
#include "tests/support/core/TempDir.h"
#include "tests/support/core/ThreadTestHelpers.h"
#include "tests/vfs/VfsTestService.h"

namespace nimbora {
namespace core_start_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::VfsTestService;

// The threads of this process by their ids.
std::set<std::string> threadIds() {
    std::set<std::string> ids;
    for (const fs::directory_entry& task : fs::directory_iterator("/proc/self/task")) {
        ids.insert(task.path().filename().string());
    }
    return ids;
}

// Ids in `after` that `before` lacks: threads started in between.
std::vector<std::string> newThreads(const std::set<std::string>& before, const std::set<std::string>& after) {
    std::vector<std::string> added;
    for (const std::string& id : after) {
        if (before.count(id) == 0) added.push_back(id);
    }
    return added;
}

// Adds `count` to the running-worker count (negative: subtracts), as workers that never leave.
void addStuckWorkers(int count) {
    for (int i = 0; i < count; ++i) incrementRunningWorkerCount();
    for (int i = 0; i > count; --i) decrementRunningWorkerCount();
}

// The stop's pauses, counted instead of slept while it lives. The first stands for the second in
// which the started workers leave: it returns once the count has fallen to `left` (what the test
// itself added), within a generous bound. `during` runs in each pause with its number (from 1).
class CountedPauses {
  public:
    explicit CountedPauses(std::int32_t left, std::function<void(int)> during = {})
        : left_(left), during_(std::move(during)) {
        setCoreSleepForTesting([this](std::chrono::milliseconds duration) { pause(duration); });
    }
    ~CountedPauses() { setCoreSleepForTesting({}); }
    CountedPauses(const CountedPauses&) = delete;
    CountedPauses& operator=(const CountedPauses&) = delete;

    int count() const {
        std::lock_guard lock(mutex_);
        return static_cast<int>(durations_.size());
    }
    std::vector<std::chrono::milliseconds> durations() const {
        std::lock_guard lock(mutex_);
        return durations_;
    }

  private:
    void pause(std::chrono::milliseconds duration) {
        int number = 0;
        {
            std::lock_guard lock(mutex_);
            durations_.push_back(duration);
            number = static_cast<int>(durations_.size());
        }
        if (number == 1) {
            EXPECT_TRUE(test::waitUntil([this] { return runningWorkerCount() == left_; }, 60s))
                << "the started workers did not leave: " << runningWorkerCount() << " counted";
        }
        if (during_) during_(number);
    }

    const std::int32_t left_;
    const std::function<void(int)> during_;
    mutable std::mutex mutex_;
    std::vector<std::chrono::milliseconds> durations_;  // guarded by mutex_
};

// A home folder of the test's own (the start makes the product folder there and looks for the
// legacy folder in it); startService starts the local service with a signed-in account, so that
// the started core talks to it alone.
class CoreStartTest : public ::testing::Test {
  protected:
    void startService() { VfsTestService::service(); }
    const fs::path& home() const { return home_.path(); }

  private:
    test::TempDir home_{"core-home"};
    test::ScopedEnvironment homeVariable_{{{"NIMBORAHOMEDIR", home_.path().string()}}};
};

TEST_F(CoreStartTest, StartsOnceAlsoAfterTheStop) {
    if (!test::runsInOwnProcess()) return;
    startService();
    const std::int32_t before = runningWorkerCount();
    ASSERT_TRUE(startCore());
    EXPECT_EQ(runningWorkerCount() - before, 9) << "two read-ahead, two upload, two cloudify and three "
                                                   "sync workers";

    auto facade = std::make_unique<NimboraCoreUIInterface>();
    const auto again = [&facade](const char* when) {
        const std::set<std::string> threads = threadIds();
        const std::int32_t workers = runningWorkerCount();
        EXPECT_FALSE(startCore()) << when;
        EXPECT_FALSE(facade->initialize(4)) << when;
        EXPECT_EQ(newThreads(threads, threadIds()), std::vector<std::string>{}) << when;
        EXPECT_EQ(runningWorkerCount(), workers) << when;
    };
    again("while running");

    {
        CountedPauses pauses(0);
        EXPECT_TRUE(stopCore());
    }
    again("after the stop");
    facade.reset();  // its stop returns at once
}

struct PauseCase {
    std::string name;
    int stuck;         // added to the count before the stop (negative: taken off)
    int freedInPause;  // the pause in which the stuck workers leave; 0: never
    int pauses;
};

void PrintTo(const PauseCase& given, std::ostream* out) {
    *out << given.name;
}

class CoreStopPauses : public CoreStartTest, public ::testing::WithParamInterface<PauseCase> {};

TEST_P(CoreStopPauses, WaitsWhileMoreThanTwoWorkersRun) {
    if (!test::runsInOwnProcess()) return;
    const PauseCase& given = GetParam();
    startService();
    ASSERT_TRUE(startCore());
    addStuckWorkers(given.stuck);
    bool freed = false;
    {
        CountedPauses pauses(given.stuck, [&](int number) {
            if (number == given.freedInPause) {
                addStuckWorkers(-given.stuck);
                freed = true;
            }
        });
        EXPECT_TRUE(stopCore());
        EXPECT_EQ(pauses.count(), given.pauses);
        for (const std::chrono::milliseconds duration : pauses.durations()) EXPECT_EQ(duration, 1000ms);
    }
    if (!freed) addStuckWorkers(-given.stuck);
}

INSTANTIATE_TEST_SUITE_P(Counts, CoreStopPauses,
                         ::testing::Values(PauseCase{"NoStuckWorker", 0, 0, 1},
                                           PauseCase{"TwoStuckWorkers", 2, 0, 1},
                                           PauseCase{"ThreeStuckWorkers", 3, 0, 16},
                                           PauseCase{"ThreeFreedInTheFourthPause", 3, 4, 4},
                                           PauseCase{"CountWrappedBelowZero", -1, 0, 1}),
                         [](const ::testing::TestParamInfo<PauseCase>& info) { return info.param.name; });

TEST_F(CoreStartTest, RealPausesEndAfterSixteenSeconds) {
    if (!test::runsInOwnProcess()) return;
    startService();
    ASSERT_TRUE(startCore());
    addStuckWorkers(3);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(stopCore());
    const auto took = std::chrono::steady_clock::now() - start;
    addStuckWorkers(-3);
    EXPECT_GE(took, 16s);
    EXPECT_LT(took, 16s + 60s);  // the stop's own steps are quick; generous for slow machines
}

TEST_F(CoreStartTest, ConcurrentCallersWaitForTheOneStop) {
    if (!test::runsInOwnProcess()) return;
    startService();
    ASSERT_TRUE(startCore());

    std::mutex mutex;
    std::condition_variable changed;
    bool paused = false;  // guarded by mutex
    bool resume = false;  // guarded by mutex
    CountedPauses pauses(0, [&](int) {
        std::unique_lock lock(mutex);
        paused = true;
        changed.notify_all();
        changed.wait(lock, [&] { return resume; });
    });

    auto first = std::async(std::launch::async, [] { return stopCore(); });
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return paused; }));
    }
    // The second caller comes while the first is in its pause: it waits for the whole stop.
    auto second = std::async(std::launch::async, [] { return stopCore(); });
    EXPECT_EQ(second.wait_for(300ms), std::future_status::timeout);
    {
        std::lock_guard lock(mutex);
        resume = true;
    }
    changed.notify_all();
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(second.get());
    EXPECT_EQ(pauses.count(), 1);

    EXPECT_TRUE(stopCore());  // a later call returns at once
    EXPECT_EQ(pauses.count(), 1);
}

// The legacy data folder at start: ".nimbora" in the home folder, the cache folder "Data" under
// the cache base.
struct LegacyCase {
    std::string name;
    bool homeInMemory;  // the home folder on a tmpfs, the cache base on disk: a move across file systems
    bool cacheFolder;   // the cache folder exists before the start
    bool cacheParent;   // its parent exists
    bool moved;
};

void PrintTo(const LegacyCase& given, std::ostream* out) {
    *out << given.name;
}

class LegacyDataFolder : public CoreStartTest, public ::testing::WithParamInterface<LegacyCase> {};

TEST_P(LegacyDataFolder, MovedAtStartWhenOnlyItExists) {
    const LegacyCase& given = GetParam();
    std::unique_ptr<test::TempDir> memory;
    if (given.homeInMemory) {
        if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no tmpfs at /dev/shm for a second file system";
    }
    if (!test::runsInOwnProcess()) return;
    startService();

    test::TempDir disk("legacy");
    if (given.homeInMemory) {
        const test::ScopedEnvironment inMemory(std::map<std::string, std::string>{{"TMPDIR", "/dev/shm"}});
        memory = std::make_unique<test::TempDir>("legacy-home");
        struct stat inMemoryStatus = {};
        struct stat onDiskStatus = {};
        ASSERT_EQ(::stat(memory->path().c_str(), &inMemoryStatus), 0);
        ASSERT_EQ(::stat(disk.path().c_str(), &onDiskStatus), 0);
        if (inMemoryStatus.st_dev == onDiskStatus.st_dev)
            GTEST_SKIP() << "/dev/shm and the temporary folder share a file system";
    }
    const fs::path legacyHome = given.homeInMemory ? memory->path() : home();
    const fs::path legacy = legacyHome / ".nimbora";
    const fs::path cacheBase = disk / "cache-base";
    const fs::path cacheFolder = cacheBase / "Data";
    const test::ScopedEnvironment folders(
        {{"NIMBORAHOMEDIR", legacyHome.string()}, {"NIMBORACACHEDIR", cacheBase.string()}});

    const std::string block(600 * 1024, 'b');  // more than one copy buffer
    test::writeFile(legacy / "bks" / "cache" / "ab" / "cd" / "abcd", block);
    test::writeFile(legacy / "cacheConfig.dat", "index");
    fs::create_directory_symlink("bks/cache", legacy / "link");
    if (given.cacheParent) fs::create_directories(cacheBase);
    if (given.cacheFolder) test::writeFile(cacheFolder / "kept", "kept");

    {
        CountedPauses pauses(0);
        NimboraCoreUIInterface facade;
        EXPECT_TRUE(facade.initialize(4));
    }  // the facade's end stops the core

    const fs::path holder = given.moved ? cacheFolder : legacy;
    EXPECT_EQ(test::readFile(holder / "bks" / "cache" / "ab" / "cd" / "abcd"), block);
    EXPECT_EQ(test::readFile(holder / "cacheConfig.dat"), "index");
    EXPECT_EQ(fs::read_symlink(holder / "link"), fs::path("bks/cache"));
    EXPECT_EQ(fs::exists(legacy), !given.moved);
    EXPECT_TRUE(fs::is_directory(cacheFolder)) << "the start makes the cache folder";
    if (!given.moved) {
        EXPECT_FALSE(fs::exists(cacheFolder / "cacheConfig.dat"));
    }
    EXPECT_EQ(fs::exists(cacheFolder / "kept"), given.cacheFolder);
    EXPECT_FALSE(fs::exists(cacheBase / "Data.moving"));
}

INSTANTIATE_TEST_SUITE_P(Cases, LegacyDataFolder,
                         ::testing::Values(LegacyCase{"OnlyTheLegacyFolder", false, false, true, true},
                                           LegacyCase{"BothFolders", false, true, true, false},
                                           LegacyCase{"CacheFolderParentMissing", false, false, false, false},
                                           LegacyCase{"AcrossFileSystems", true, false, true, true}),
                         [](const ::testing::TestParamInfo<LegacyCase>& info) { return info.param.name; });

}  // namespace core_start_test
}  // namespace nimbora
