// A folder's record mounted the way the core mounts it: a mount request, the drive's mount thread,
// the folder's tree loaded from the service, and the drive at the record's mount point until the
// open tree unmounts it.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <string>

#include "core/drive/DriveMap.h"
#include "core/drive/DriveMount.h"
#include "core/drive/WinCBFS.h"
#include "core/runtime/CoreFolders.h"
#include "core/runtime/MountRequest.h"
#include "core/runtime/SafeSingleton.h"
#include "core/session/ConfigStore.h"
#include "core/vfs/MountPointChoice.h"
#include "tests/drive/DriveTestFixture.h"
#include "tests/support/core/ThreadTestHelpers.h"

namespace nimbora {
namespace {

using DriveMountThreadTest = test::DriveTest;

TEST_F(DriveMountThreadTest, AFolderRecordIsMountedByItsThreadAndUnmountedByItsOpenTree) {
    const std::string uuid = folder("Thread Folder")->folderUuid();
    ConfigStore& store = *SafeSingleton<ConfigStore>::instance();
    FilesystemInfo record;
    ASSERT_TRUE(store.getFilesystem(uuid, record));
    const std::filesystem::path mountPoint = home_ / "Thread Folder";
    ASSERT_EQ(record.mountPoint, mountPoint.string());

    startMountThread(record.description, record.mountPoint, record.manifestBlockId, record.manifestKey, uuid,
                     record.folderType);
    const auto mounted = [&] {
        const auto drive = drive::DriveMap::instance().find(mountPoint.string());
        return drive && drive->mediaMounted() &&
               stateOf(*std::static_pointer_cast<VirtualFilesystem>(store.getVirtualFilesystem(uuid))) ==
                   FileSystemState_Mounted;
    };
    ASSERT_TRUE(test::waitUntil(mounted, std::chrono::seconds(60)));

    const auto open = std::static_pointer_cast<VirtualFilesystem>(store.getVirtualFilesystem(uuid));
    EXPECT_TRUE(open->mounted());
    EXPECT_EQ(open->mountPoint(), mountPoint.string());
    const int root = ::open(mountPoint.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(root, 0) << std::strerror(errno);
    char label[FSLABEL_MAX] = {};
    EXPECT_EQ(::ioctl(root, FS_IOC_GETFSLABEL, label), 0) << std::strerror(errno);
    ::close(root);
    EXPECT_EQ(std::string(label), "Thread Folder");

    // The close of the root reaches the drive a moment later; until then a plain unmount is refused.
    ASSERT_TRUE(test::waitUntil([&] { return open->unmount(false); }, std::chrono::seconds(30)));
    ASSERT_TRUE(test::waitUntil([&] { return !open->mounted(); }, std::chrono::seconds(60)));
    EXPECT_EQ(drive::DriveMap::instance().find(mountPoint.string()), nullptr);
    EXPECT_EQ(stateOf(*open), FileSystemState_NotMounted);
    // The mount at start made the folder; the drive moved it aside while mounted and put it back.
    EXPECT_TRUE(std::filesystem::is_empty(mountPoint));
    EXPECT_FALSE(std::filesystem::exists(mountPoint.string() + ".backup"));
}

// The mount thread's body on a thread of the test, which tells when it has ended.
class MountThread {
  public:
    explicit MountThread(const FilesystemInfo& record)
        : parms_{record.manifestBlockId, record.manifestKey, record.mountPoint,
                 record.description,     record.uuid,        record.folderType},
          ended_(std::async(std::launch::async, [this] { drive::mountThreadMain(parms_); })) {}
    ~MountThread() {
        if (!ended(std::chrono::seconds(0))) {
            // A drive that nothing could unmount: ended here so that the test can finish.
            drive::unmountVirtualDrive(parms_.mountPoint, true);
        }
    }
    MountThread(const MountThread&) = delete;
    MountThread& operator=(const MountThread&) = delete;

    bool ended(std::chrono::seconds limit) { return ended_.wait_for(limit) == std::future_status::ready; }

  private:
    const MountParms parms_;
    std::future<void> ended_;
};

class MountInProgressTest : public test::DriveTest {
  protected:
    void SetUp() override {
        test::DriveTest::SetUp();
        if (IsSkipped()) return;
        built_ = folder("Early");
        uuid_ = built_->folderUuid();
        ASSERT_TRUE(store().getFilesystem(uuid_, record_));
    }
    static ConfigStore& store() { return *SafeSingleton<ConfigStore>::instance(); }
    // The mount thread's tree, once it has filed it in place of the one the folder was built in.
    std::shared_ptr<VirtualFilesystem> openTree() const {
        auto open = std::static_pointer_cast<VirtualFilesystem>(store().getVirtualFilesystem(uuid_));
        return open == built_ ? nullptr : open;
    }
    FileSystemState recordState() const {
        FilesystemInfo now;
        store().getFilesystem(uuid_, now);
        return now.state;
    }
    // After an unmount that answered true: nothing is mounted and nothing mounts later.
    void expectNothingPresented(MountThread& mounting) {
        EXPECT_TRUE(mounting.ended(std::chrono::seconds(60)));
        EXPECT_EQ(drive::DriveMap::instance().find(record_.mountPoint), nullptr);
        EXPECT_FALSE(test::isMountPoint(record_.mountPoint));
        EXPECT_EQ(recordState(), FileSystemState_NotMounted);
    }

    std::shared_ptr<VirtualFilesystem> built_;
    std::string uuid_;
    FilesystemInfo record_;
};

// An unmount asked for before the mount has chosen its mount point gives the mount up.
TEST_F(MountInProgressTest, AnUnmountBeforeTheMountPointIsChosenCancelsTheMount) {
    std::unique_lock choosing(mountPointLock());
    MountThread mounting(record_);
    ASSERT_TRUE(test::waitUntil([&] { return openTree() != nullptr; }, std::chrono::seconds(60)));
    EXPECT_TRUE(openTree()->unmount(false));
    choosing.unlock();
    expectNothingPresented(mounting);
}

// An unmount asked for once the record shows the folder mounted, while its drive is still being
// mounted: it waits for the drive and ends it, or answers false with the drive mounted.
TEST_F(MountInProgressTest, AnUnmountWhileTheDriveMountsTellsTheTruth) {
    MountThread mounting(record_);
    // Polled without a pause: the drive takes a few milliseconds to mount.
    std::shared_ptr<VirtualFilesystem> open;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!(open = openTree()) || recordState() != FileSystemState_Mounted) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the record never showed the folder mounted";
    }
    if (!open->unmount(false)) {
        // Refused: the drive is there to be unmounted again.
        EXPECT_TRUE(test::isMountPoint(record_.mountPoint));
        EXPECT_NE(drive::DriveMap::instance().find(record_.mountPoint), nullptr);
        ASSERT_TRUE(test::waitUntil([&] { return open->unmount(false); }, std::chrono::seconds(30)));
    }
    expectNothingPresented(mounting);
}

// A description no local name can hold (both separators, longer than a name) mounts the drive
// under a name made from it, when its configured mount point cannot be used.
TEST_F(MountInProgressTest, ADescriptionNoNameCanHoldMountsUnderAMappedName) {
    std::string description = "x/y\\z ";
    for (int i = 0; i < 150; ++i) description += "\u00e9";  // 300 bytes more
    std::string mapped = "x_y_z ";
    for (int i = 0; i < 124; ++i) mapped += "\u00e9";  // cut on a character, within 255 bytes
    const std::filesystem::path inTheWay = home_ / "in the way";
    test::writeFile(inTheWay, "a file");
    const auto built = test::buildFolder(tree_.path(), 0, description, inTheWay.string());
    FilesystemInfo record;
    ASSERT_TRUE(store().getFilesystem(built->folderUuid(), record));
    const std::filesystem::path expected = productFolderPath("") / mapped;
    test::MountGuard guard(expected);

    MountThread mounting(record);
    ASSERT_TRUE(test::waitUntil(
        [&] {
            const auto drive = drive::DriveMap::instance().find(expected.string());
            return drive && drive->mediaMounted();
        },
        std::chrono::seconds(60)));
    EXPECT_TRUE(std::filesystem::exists(expected / "notes.txt"));
    const auto open = std::static_pointer_cast<VirtualFilesystem>(store().getVirtualFilesystem(record.uuid));
    ASSERT_TRUE(test::waitUntil([&] { return open->unmount(false); }, std::chrono::seconds(30)));
    EXPECT_TRUE(mounting.ended(std::chrono::seconds(60)));
}

}  // namespace
}  // namespace nimbora
