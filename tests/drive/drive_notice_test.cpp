#include <fcntl.h>

#include <chrono>
#include <cstring>
#include <future>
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

// A merge of other computers' changes holds the tree lock while it tells the drive of each entry;
// an unmount meanwhile, with a file of the drive closing, must let both finish.
TEST_F(DriveNoticeTest, AMergeDuringAnUnmountWhileAFileClosesFinishes) {
    const auto tree = folder("Merged", 0, true);
    DriveMount mount(tree, (home_ / "Merged").string());
    ASSERT_TRUE(mount.waitMounted());
    test::MountGuard watchdog(mount.path(), 60s);
    test::ScopedFd open(::open(mount.path().c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_GE(open.get(), 0) << std::strerror(errno);

    constexpr int kEntries = 200;
    auto merge = std::async(std::launch::async, [&] {
        std::lock_guard lock(tree->treeLock());
        for (int i = 0; i < kEntries; ++i) {
            auto entry = std::make_shared<VFSEntry>();
            entry->name = "merged-" + std::to_string(i) + ".txt";
            entry->uuid = generateUuidString();
            tree->insertRemoteEntry("/", entry);
        }
    });
    auto unmount = std::async(std::launch::async, [&] {
        while (drive::unmountVirtualDrive(mount.path().string(), false) != 0)
            std::this_thread::sleep_for(10ms);
    });
    std::this_thread::sleep_for(100ms);
    open.reset();

    ASSERT_EQ(merge.wait_for(60s), std::future_status::ready) << "the merge is stuck";
    ASSERT_EQ(unmount.wait_for(60s), std::future_status::ready) << "the unmount is stuck";
    ASSERT_TRUE(mount.waitEnded(60));
    EXPECT_EQ(mount.result(), 0);
    EXPECT_EQ(tree->getDirectoryEntries("/").size(), static_cast<std::size_t>(kEntries));
    test::drainFolderQueues();
}

}  // namespace
}  // namespace nimbora
