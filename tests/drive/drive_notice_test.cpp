#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/drive/DriveMount.h"
#include "core/drive/NoticeQueue.h"
#include "core/runtime/UuidGenerator.h"
#include "platform/fskit/KitTypes.h"
#include "tests/drive/DriveTestFixture.h"
#include "tests/support/core/ThreadTestHelpers.h"

namespace nimbora {
namespace {

using namespace std::chrono_literals;
using test::DriveMount;

class DriveNoticeTest : public test::DriveTest {};

// Notices reach the kit in order, one at a time and at least the pacing apart, while the callers
// that queue them go on at once; a notice that reached no drive is followed by no pause.
TEST(NoticeQueueTest, DeliversInOrderPacedWhileCallersGoOn) {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> delivered;
    drive::NoticeQueue queue(
        [&](const drive::DriveNotice& notice) {
            std::lock_guard lock(mutex);
            delivered.emplace_back(notice.path, std::chrono::steady_clock::now());
            return notice.mountPoint == "/mounted";
        },
        50ms);
    const auto start = std::chrono::steady_clock::now();
    for (const char* path : {"/a", "/b", "/c"}) queue.push({"/mounted", path, fskit::kNotifyModified});
    queue.push({"/elsewhere", "/d", fskit::kNotifyModified});
    queue.push({"/mounted", "/e", fskit::kNotifyModified});
    EXPECT_LT(std::chrono::steady_clock::now() - start, 50ms);
    ASSERT_TRUE(test::waitUntil([&] { return queue.pending() == 0; }));
    std::lock_guard lock(mutex);
    ASSERT_EQ(delivered.size(), 5u);
    const char* order[] = {"/a", "/b", "/c", "/d", "/e"};
    for (std::size_t i = 0; i < delivered.size(); ++i) EXPECT_EQ(delivered[i].first, order[i]);
    for (std::size_t i = 1; i < 4; ++i) EXPECT_GE(delivered[i].second - delivered[i - 1].second, 50ms);
}

// A merge of a thousand entries from another computer queues a thousand notices; meanwhile the
// drive answers as usual.
TEST_F(DriveNoticeTest, TheDriveAnswersDuringAMergeOfAThousandEntries) {
    const auto tree = folder("LargeMerge", 0, true);
    DriveMount mount(tree, (home_ / "LargeMerge").string());
    ASSERT_TRUE(mount.waitMounted());
    constexpr int kEntries = 1000;
    std::atomic<bool> merged{false};
    auto merge = std::async(std::launch::async, [&] {
        // A merge holds the tree lock throughout, as the sync of another computer's changes does.
        std::lock_guard lock(tree->treeLock());
        for (int i = 0; i < kEntries; ++i) {
            auto entry = std::make_shared<VFSEntry>();
            entry->name = "remote-" + std::to_string(i) + ".txt";
            entry->uuid = generateUuidString();
            tree->insertRemoteEntry("/", entry);
        }
        merged.store(true);
    });
    // Each stat reaches the drive (a name never seen, so no cache answers it) and waits for the
    // tree lock at most as long as the merge's own work holds it.
    int stats = 0;
    while (!merged.load() || stats < 3) {
        const auto asked = std::chrono::steady_clock::now();
        struct stat status {};
        const std::string name = "missing-" + std::to_string(stats++);
        EXPECT_EQ(::stat((mount.path() / name).c_str(), &status), -1);
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s) << "stat " << stats;
    }
    ASSERT_EQ(merge.wait_for(60s), std::future_status::ready);
    struct stat status {};
    EXPECT_EQ(::stat((mount.path() / "remote-999.txt").c_str(), &status), 0);
    // They go on reaching the drive, paced, after the merge; those left at the unmount are dropped.
    EXPECT_TRUE(test::waitUntil([] { return drive::pendingDriveNotices() < kEntries - 10; }));
    test::drainFolderQueues();
}

// A merge of other computers' changes holds the tree lock while it tells the drive of each entry.
// A request of the drive that waits for that lock (here the label query on a descriptor that is
// then closed) and an unmount meanwhile, which waits for that request, must let all three finish.
TEST_F(DriveNoticeTest, AMergeDuringAnUnmountWhileAFileClosesFinishes) {
    const auto tree = folder("Merged", 0, true);
    DriveMount mount(tree, (home_ / "Merged").string());
    ASSERT_TRUE(mount.waitMounted());
    test::MountGuard guard(mount.path(), 60s);
    const int root = ::open(mount.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(root, 0) << std::strerror(errno);

    constexpr int kEntries = 200;
    std::promise<void> locked;
    auto merge = std::async(std::launch::async, [&] {
        std::lock_guard lock(tree->treeLock());
        locked.set_value();
        for (int i = 0; i < kEntries; ++i) {
            auto entry = std::make_shared<VFSEntry>();
            entry->name = "merged-" + std::to_string(i) + ".txt";
            entry->uuid = generateUuidString();
            tree->insertRemoteEntry("/", entry);
        }
    });
    locked.get_future().wait();
    auto request = std::async(std::launch::async, [root] {
        char label[FSLABEL_MAX] = {};
        ::ioctl(root, FS_IOC_GETFSLABEL, label);  // fails once the unmount has gone through
        ::close(root);
    });
    std::this_thread::sleep_for(100ms);  // the request reaches the drive and waits for the tree lock
    auto unmount = std::async(std::launch::async,
                              [&] { return drive::unmountVirtualDrive(mount.path().string(), true); });

    // Threads that wait for each other cannot be joined: after the guard aborted the drive's
    // connection (so that no thread is left waiting in the kernel), the watchdog ends the program.
    const auto deadline = std::chrono::steady_clock::now() + 70s;
    const bool finished = merge.wait_until(deadline) == std::future_status::ready &&
                          request.wait_until(deadline) == std::future_status::ready &&
                          unmount.wait_until(deadline) == std::future_status::ready;
    if (!finished) {
        std::cerr
            << "The merge, the request and the unmount still wait for each other after a minute and more"
            << std::endl;
        std::_Exit(1);
    }
    EXPECT_EQ(unmount.get(), 0);
    ASSERT_TRUE(mount.waitEnded(60));
    EXPECT_EQ(mount.result(), 0);
    // Beside the merged entries the root holds the folder icon's "desktop.ini", written through the drive.
    std::size_t merged = 0;
    for (const auto& [name, entry] : tree->getDirectoryEntries("/"))
        merged += entry->name.starts_with("merged-");
    EXPECT_EQ(merged, static_cast<std::size_t>(kEntries));
    test::drainFolderQueues();
}

}  // namespace
}  // namespace nimbora
