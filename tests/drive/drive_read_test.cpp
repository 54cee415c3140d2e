// Reading a folder's files through its mounted drive: the sample tree's content, sizes, times and
// file ids as programs see them (the listing test compares the whole tree with diff -r).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "core/blockstore/CacheAccessors.h"
#include "core/blockstore/CacheManager.h"
#include "core/runtime/CoreThreadGroups.h"
#include "core/runtime/Hex.h"
#include "core/transfer/BlockTransfer.h"
#include "tests/drive/DriveTestFixture.h"
#include "tests/support/core/ThreadTestHelpers.h"
#include "tests/support/drive/SampleTree.h"

namespace nimbora {
namespace {

using test::DriveMount;
using test::driveTestService;

class DriveReadTest : public test::DriveTest {
  protected:
    void SetUp() override {
        test::DriveTest::SetUp();
        if (IsSkipped()) return;
        test::writeSampleTree(sample_.path());
    }

    test::TempDir sample_{"drive-sample"};
};

TEST_F(DriveReadTest, TheSampleTreeReadsBackAsItWasWritten) {
    const auto tree = test::buildFolder(sample_.path(), 0, "Sample", (home_ / "Sample").string());
    DriveMount mount(tree, (home_ / "Sample").string());
    ASSERT_TRUE(mount.waitMounted());

    for (const test::SampleFile& file : test::sampleFiles()) {
        SCOPED_TRACE(file.path);
        const std::filesystem::path path = mount.path() / file.path;
        EXPECT_EQ(test::readFile(path), test::sampleContent(file.path, file.size));

        struct stat mounted = {};
        struct stat source = {};
        ASSERT_EQ(::stat(path.c_str(), &mounted), 0) << std::strerror(errno);
        ASSERT_EQ(::stat((sample_.path() / file.path).c_str(), &source), 0);
        EXPECT_EQ(static_cast<std::uint64_t>(mounted.st_size), file.size);
        EXPECT_EQ(mounted.st_mtim.tv_sec, source.st_mtim.tv_sec);
        EXPECT_EQ(mounted.st_ino, tree->getEntry("/" + file.path)->fileId());

        const int fd = ::open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        char byte = 0;
        EXPECT_EQ(::pread(fd, &byte, 1, static_cast<off_t>(file.size)), 0) << "at the size";
        EXPECT_EQ(::pread(fd, &byte, 1, static_cast<off_t>(file.size + 4096)), 0) << "past the size";
        ::close(fd);
    }
}

// Waits (at most a minute) until the read-ahead workers have nothing queued or in flight, so that
// a hook of the service meets the drive's own next request.
void waitForTransfersIdle() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while ((BlockPrefetch_ThreadGroup::queue()->size() > 0 || activeFetchCount() > 0) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// The drive's read faults as programs see them: EIO, never ENOENT or wrong bytes, and a later try
// reads the file.
TEST_F(DriveReadTest, FetchesThatFailGiveEIOAndALaterTryReadsTheFile) {
    const auto tree = folder("Faults");
    DriveMount mount(tree, (home_ / "Faults").string());
    ASSERT_TRUE(mount.waitMounted());
    const VFSEntryPtr notes = tree->getEntry("/notes.txt");
    const VFSEntryPtr beach = tree->getEntry("/Photos/beach.jpg");
    // Only the list is taken out of "cache" before the open: the blocks are known after it.
    blockCache()->removeBlock(hexEncode(notes->keypair.blockId));
    const std::filesystem::path beachPath = mount.path() / "Photos" / "beach.jpg";
    const int beachFd = ::open(beachPath.c_str(), O_RDONLY);
    ASSERT_GE(beachFd, 0) << std::strerror(errno);
    {
        std::lock_guard lock(tree->treeLock());
        for (const auto& [index, record] : beach->blockMap)
            blockCache()->removeBlock(hexEncode(record.keypair.blockId));
    }

    // The block list of notes.txt cannot be fetched at its open.
    waitForTransfersIdle();
    driveTestService().hookFail("GET", 1, "error");
    errno = 0;
    EXPECT_EQ(::open((mount.path() / "notes.txt").c_str(), O_RDONLY), -1);
    EXPECT_EQ(errno, EIO);
    driveTestService().clearHooks();
    EXPECT_EQ(test::readFile(mount.path() / "notes.txt"), std::string(1000, 'n'));

    // The first block of beach.jpg cannot be fetched while the hook lasts (the kernel tries a
    // failed read-ahead again page by page, so a single failure would not reach the reader).
    waitForTransfersIdle();
    driveTestService().hookFail("GET", 100, "error");
    std::string data(4096, '\0');
    errno = 0;
    EXPECT_EQ(::pread(beachFd, data.data(), data.size(), 0), -1);
    EXPECT_EQ(errno, EIO);
    driveTestService().clearHooks();
    ASSERT_EQ(::pread(beachFd, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
    EXPECT_EQ(data, std::string(4096, 'b'));
    ::close(beachFd);
}

// A read that waits for the service is a fetch, never an upload still to be done: the count of
// pending work, which "All changes uploaded" waits on, stays at zero.
TEST_F(DriveReadTest, AReadIsNoUploadInProgress) {
    const auto tree = folder("Reads");
    DriveMount mount(tree, (home_ / "Reads").string());
    ASSERT_TRUE(mount.waitMounted());
    const VFSEntryPtr notes = tree->getEntry("/notes.txt");
    blockCache()->removeBlock(hexEncode(notes->keypair.blockId));
    waitForTransfersIdle();
    driveTestService().hookDelay("GET", 2.0);
    auto read = std::async(std::launch::async, [&] { return test::readFile(mount.path() / "notes.txt"); });
    EXPECT_TRUE(test::waitUntil([] { return activeFetchCount() > 0; }));
    EXPECT_EQ(activeTransferCount(), 0);
    EXPECT_EQ(read.get(), std::string(1000, 'n'));
    driveTestService().clearHooks();
}

}  // namespace
}  // namespace nimbora
