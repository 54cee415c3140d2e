/*
 * Drives startMountThread with a substitute mount body, holdMount, which the fixture installs
 * through setMountThreadMain. Each mount thread records its request and the running-worker count
 * in the shared mounts object, then blocks until a test sets release. That pause lets a test
 * inspect threads that are certain to be still running, and afterwards wait for the count to fall
 * back to its starting value.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/runtime/MountRequest.h"
#include "core/runtime/RunningWorkerCount.h"
#include "tests/support/core/ThreadTestHelpers.h"

namespace nimbora {
namespace {

using test::waitUntil;

// A mount body that records its request and holds the mount until the test releases it.
struct Mounts {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<MountParms> seen;      // guarded by mutex
    std::vector<std::int32_t> counts;  // running-worker count inside each mount; guarded by mutex
    bool release = false;              // guarded by mutex
};
Mounts mounts;

void holdMount(const MountParms& parms) {
    std::unique_lock lock(mounts.mutex);
    mounts.seen.push_back(parms);
    // Taken on the mount thread itself, so it shows whether the thread is already counted when its
    // body begins.
    mounts.counts.push_back(runningWorkerCount());
    mounts.changed.notify_all();
    // Waiting gives up the mutex, which lets a second mount record itself and lets the test read
    // the records while this one is held.
    mounts.changed.wait(lock, [] { return mounts.release; });
    // Thrown only after the release, so the test sees the thread counted first and then sees the
    // exception end it.
    if (parms.description == "throws") throw std::runtime_error("mount failed");
}

class MountRequest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::lock_guard lock(mounts.mutex);
        mounts.seen.clear();
        mounts.counts.clear();
        mounts.release = false;
        setMountThreadMain(holdMount);
    }
    void TearDown() override {
        {
            // Set under the mutex so that a mount between testing release and going to sleep can't
            // miss the notification. This also frees mounts still held when a failed assertion
            // left the test early.
            std::lock_guard lock(mounts.mutex);
            mounts.release = true;
        }
        mounts.changed.notify_all();
        // The held threads use the global mounts object, so they get time to finish before the
        // next test clears it.
        waitUntil([&] { return runningWorkerCount() == before_; });
        setMountThreadMain(nullptr);
    }
    // Read when the fixture is constructed, before the test starts a mount, so the expectations
    // are relative to workers that already exist.
    std::int32_t before_ = runningWorkerCount();
};

TEST_F(MountRequest, TwoRequestsRunTwoCountedThreadsWithTheirOwnRecords) {
    const std::string id(64, 'a');
    const std::string key(64, 'b');
    startMountThread("Photos", "/home/u/Nimbora/Photos", id, key, "uuid-1", 0);
    // The explicit length 7 keeps the NUL and the "up" after it; a plain literal would end at
    // "Back". Id and key are swapped against the first request, so mixed-up records would show.
    startMountThread(std::string("Back\0up", 7), "/media/x", key, id, "uuid-2", 5);  // type 5 is BACKUP

    {
        std::unique_lock lock(mounts.mutex);
        ASSERT_TRUE(
            mounts.changed.wait_for(lock, std::chrono::seconds(30), [] { return mounts.seen.size() == 2; }));
    }
    EXPECT_EQ(runningWorkerCount(), before_ + 2) << "both mounts count while they run";
    {
        std::lock_guard lock(mounts.mutex);
        // The two threads may record themselves in either order, so the records are told apart by
        // uuid and not by position.
        const MountParms& photos = mounts.seen[0].uuid == "uuid-1" ? mounts.seen[0] : mounts.seen[1];
        const MountParms& backup = mounts.seen[0].uuid == "uuid-1" ? mounts.seen[1] : mounts.seen[0];
        EXPECT_EQ(photos.description, "Photos");
        EXPECT_EQ(photos.mountPoint, "/home/u/Nimbora/Photos");
        EXPECT_EQ(photos.manifestBlockId, id);
        EXPECT_EQ(photos.manifestKey, key);
        EXPECT_EQ(photos.folderType, 0);
        EXPECT_EQ(backup.description, std::string("Back\0up", 7));
        EXPECT_EQ(backup.mountPoint, "/media/x");
        EXPECT_EQ(backup.manifestBlockId, key);
        EXPECT_EQ(backup.manifestKey, id);
        EXPECT_EQ(backup.folderType, 5);
        mounts.release = true;
    }
    mounts.changed.notify_all();
    EXPECT_TRUE(waitUntil([&] { return runningWorkerCount() == before_; }));
}

TEST_F(MountRequest, FailingMountEndsItsThreadQuietly) {
    startMountThread("throws", "/m", "", "", "uuid-3", 0);
    {
        std::unique_lock lock(mounts.mutex);
        ASSERT_TRUE(
            mounts.changed.wait_for(lock, std::chrono::seconds(30), [] { return mounts.seen.size() == 1; }));
        EXPECT_EQ(mounts.counts[0], before_ + 1);
        mounts.release = true;
    }
    mounts.changed.notify_all();
    EXPECT_TRUE(waitUntil([&] { return runningWorkerCount() == before_; }));
}

TEST_F(MountRequest, RefusedThreadDropsTheRequestSilently) {
    {
        // Lives only in this block, so the conditions it sets up end before the records are
        // checked.
        test::ThreadCreationFailure failure;
        if (!failure.works()) GTEST_SKIP() << "this platform still creates threads with a huge default stack";
        EXPECT_NO_THROW(startMountThread("Photos", "/m", "", "", "uuid-4", 0));
        EXPECT_EQ(runningWorkerCount(), before_);
    }
    std::lock_guard lock(mounts.mutex);
    EXPECT_TRUE(mounts.seen.empty());
}

}  // namespace
}  // namespace nimbora
