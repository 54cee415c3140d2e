#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <iostream>
#include <string>
#include <thread>

#include "core/drive/DriveMount.h"
#include "core/runtime/UuidGenerator.h"
#include "tests/drive/DriveTestFixture.h"

namespace nimbora {
namespace {

using namespace std::chrono_literals;
using test::DriveMount;

class DriveNoticeTest : public test::DriveTest {};

TEST_F(DriveNoticeTest, NoticesFollowEachOtherAtLeastFiftyMillisecondsApart) {
    const auto tree = folder("Paced", 0, true);
    DriveMount mount(tree, (home_ / "Paced").string());
    ASSERT_TRUE(mount.waitMounted());

    const auto start = std::chrono::steady_clock::now();
    drive::notifyDriveFileModified(mount.path().string(), "/dir/a.txt");
    drive::notifyDriveFileModified(mount.path().string(), "/dir/b.txt");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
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
