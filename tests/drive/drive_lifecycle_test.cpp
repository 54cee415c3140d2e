/*
 * Mounts real folders through FUSE and checks what the kernel, the folder's record and the
 * process-wide drive map say while a drive runs and after it ends. Most tests hold a DriveMount in
 * this process: they wait until it is mounted, act on the mount point, then unmount and wait for
 * the end before they look at the state left behind. The shutdown and kill tests run the drive in
 * a helper process instead, steered by lines on its input and output, because they stop the core
 * or kill the process that serves the mount. The map, the count of active drives and the folder
 * queues are shared by the whole process, so a drive or queued item left over would disturb the
 * counts checked here.
 */
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/drive/DriveMap.h"
#include "core/drive/DriveMount.h"
#include "core/drive/WinCBFS.h"
#include "core/runtime/CoreMessages.h"
#include "core/runtime/CoreThreadGroups.h"
#include "core/runtime/MountRequest.h"
#include "platform/fskit/KitOperations.h"
#include "tests/drive/DriveTestFixture.h"
#include "tests/support/core/ChildProcess.h"
#include "tests/support/core/ThreadTestHelpers.h"
#include "tests/support/stores/CoreMessageRecorder.h"

namespace nimbora {
namespace {

using namespace std::chrono_literals;
using test::DriveMount;

class DriveLifecycleTest : public test::DriveTest {};

// The map is keyed by the mount point's path string, so a caller must pass the same spelling the
// drive was mounted with.
bool filed(const std::filesystem::path& path) {
    return drive::DriveMap::instance().find(path.string()) != nullptr;
}

// A free-space query (df) answers while a handler holds the tree lock (a fetch or an upload in
// progress), with the size known before.
TEST_F(DriveLifecycleTest, FreeSpaceIsAnsweredWhileAHandlerHoldsTheTree) {
    const auto tree = folder("FreeSpace");
    DriveMount mount(tree, (home_ / "FreeSpace").string());
    ASSERT_TRUE(mount.waitMounted());
    struct statvfs before {};
    ASSERT_EQ(::statvfs(mount.path().c_str(), &before), 0) << std::strerror(errno);
    // Declared outside the locked block on purpose: the destructor of a future from std::async
    // waits for its task. Inside the block it would run before the lock is released, and a query
    // stuck on that lock would hang the test instead of failing it.
    std::future<int> query;
    {
        std::lock_guard lock(tree->treeLock());
        query = std::async(std::launch::async, [&] {
            struct statvfs volume {};
            const int result = ::statvfs(mount.path().c_str(), &volume);
            return result == 0 && volume.f_bfree == before.f_bfree ? 0 : -1;
        });
        EXPECT_EQ(query.wait_for(20s), std::future_status::ready) << "statfs waited for the tree lock";
    }
    EXPECT_EQ(query.get(), 0);
}

TEST_F(DriveLifecycleTest, AMountedDriveReportsItsVolumeAndEndsWithItsUnmount) {
    const std::string description = "Forty characters of a folder description";
    const auto tree = folder(description);
    DriveMount mount(tree, (home_ / "Volume").string());
    ASSERT_TRUE(mount.waitMounted());
    // Polled, so a record updated a moment after the mount appears is accepted too.
    ASSERT_TRUE(test::waitUntil([&] { return stateOf(*tree) == FileSystemState_Mounted; }));
    EXPECT_TRUE(filed(mount.path()));

    // The totals are recounted whenever the folder log is written, as the folder's sender does
    // seconds after a change.
    ASSERT_TRUE(tree->foldJournal());
    struct statvfs volume {};
    ASSERT_EQ(::statvfs(mount.path().c_str(), &volume), 0) << std::strerror(errno);
    std::uint64_t used = 0;
    {
        std::lock_guard lock(tree->treeLock());
        used = tree->header().totalSize;
    }
    // The tree's files and the "desktop.ini" the mount wrote.
    EXPECT_EQ(used, 1000u + 600 * 1024 + std::filesystem::file_size(mount.path() / "desktop.ini"));
    EXPECT_EQ(volume.f_frsize, WinCBFS::kSectorSize);
    EXPECT_EQ(volume.f_blocks, WinCBFS::kTotalSectors);
    // The division drops the remainder: the two tree files alone, 615400 bytes, would take 1201
    // sectors and leave 488 bytes uncounted.
    EXPECT_EQ(volume.f_bfree, WinCBFS::kTotalSectors - used / 512);  // the partial sector counts as free

    const int root = ::open(mount.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(root, 0) << std::strerror(errno);
    test::ScopedFd closeRoot(root);
    char label[FSLABEL_MAX] = {};
    ASSERT_EQ(::ioctl(root, FS_IOC_GETFSLABEL, label), 0) << std::strerror(errno);
    // The description has 40 characters, and the label ends after 33, at "Forty characters of a
    // folder desc".
    EXPECT_EQ(std::string(label), description.substr(0, 33));
    std::uint32_t id = 0;
    ASSERT_EQ(::ioctl(root, fskit::kGetVolumeIdRequest, &id), 0) << std::strerror(errno);
    const std::string uuid = tree->folderUuid();
    // The volume id is the zlib CRC-32 of the uuid's text, so it stays the same for a folder from
    // one mount to the next.
    EXPECT_EQ(id, ::crc32(0, reinterpret_cast<const Bytef*>(uuid.data()), static_cast<uInt>(uuid.size())));

    // Emptied first, so that the single item counted after the rename can only come from the
    // rename.
    test::drainFolderQueues();
    char renamed[FSLABEL_MAX] = "Île renamed";
    ASSERT_EQ(::ioctl(root, FS_IOC_SETFSLABEL, renamed), 0) << std::strerror(errno);
    {
        std::lock_guard lock(tree->treeLock());
        EXPECT_EQ(tree->header().description, "Île renamed");
    }
    EXPECT_EQ(UUIDSyncThread_ThreadGroup::queue()->size(), 1u) << "the new description is to be sent";
    test::drainFolderQueues();
    // The descriptor has to be closed before the plain unmount below, which is refused while one
    // is open on the drive.
    closeRoot.reset();

    EXPECT_EQ(drive::unmountVirtualDrive(mount.path().string(), false), 0);
    ASSERT_TRUE(mount.waitEnded());
    EXPECT_EQ(mount.result(), 0);
    EXPECT_EQ(stateOf(*tree), FileSystemState_NotMounted);
    EXPECT_FALSE(filed(mount.path()));
    EXPECT_FALSE(test::isMountPoint(mount.path()));
    // Zero also requires that drives of earlier tests in this process have ended.
    EXPECT_EQ(drive::activeDriveCount(), 0u);
}

TEST_F(DriveLifecycleTest, SixteenDrivesMountAndASeventeenthWaitsForOneToEnd) {
    test::CoreMessageRecorder messages;
    std::vector<std::unique_ptr<DriveMount>> mounts;
    for (int i = 0; i < 16; ++i) {
        mounts.push_back(std::make_unique<DriveMount>(folder("Drive " + std::to_string(i), 0, true),
                                                      (home_ / ("Drive " + std::to_string(i))).string()));
    }
    // Waiting starts only after all sixteen are constructed, so their mounts may overlap.
    for (const auto& mount : mounts) ASSERT_TRUE(mount->waitMounted());
    EXPECT_EQ(drive::activeDriveCount(), 16u);

    const auto extra = folder("Extra", 0, true);
    const std::string extraPath = (home_ / "Extra").string();
    {
        // The seventeenth mount ends with -1 and is not queued for a free place. The block
        // destroys it before the same folder and path are used again below.
        DriveMount refused(extra, extraPath, "Extra drive");
        ASSERT_TRUE(refused.waitEnded());
        EXPECT_EQ(refused.result(), -1);
    }
    ASSERT_EQ(messages.count(CoreMessage::MountFailed), 1u);
    for (const auto& delivery : messages.deliveries()) {
        if (delivery.message != CoreMessage::MountFailed) continue;
        // The fsname is the name handed to the mount, "Extra drive", and not the folder's
        // description, "Extra".
        EXPECT_EQ(delivery.arguments, (CoreMessageArguments{{"uuid", extra->folderUuid()},
                                                            {"fsname", "Extra drive"},
                                                            {"mountPoint", extraPath},
                                                            {"message", drive::kTooManyDrivesMessage}}));
    }
    EXPECT_FALSE(std::filesystem::exists(extraPath)) << "a refused mount creates nothing";

    EXPECT_EQ(drive::unmountVirtualDrive(mounts.front()->path().string(), false), 0);
    // The new mount is tried only after the old one has fully ended, as its place may still be
    // taken until then.
    ASSERT_TRUE(mounts.front()->waitEnded());
    DriveMount passes(extra, extraPath);
    EXPECT_TRUE(passes.waitMounted());
}

TEST_F(DriveLifecycleTest, APlainUnmountIsRefusedWhileADescriptorIsOpen) {
    const auto tree = folder("Busy", 0, true);
    DriveMount mount(tree, (home_ / "Busy").string());
    ASSERT_TRUE(mount.waitMounted());
    ASSERT_TRUE(test::waitUntil([&] { return stateOf(*tree) == FileSystemState_Mounted; }));
    // Declared after the mount, so an early return closes the descriptor before the mount is
    // destroyed.
    test::ScopedFd open(::open(mount.path().c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_GE(open.get(), 0) << std::strerror(errno);

    // A refused unmount must change nothing: the map entry, the kernel mount, the running mount
    // and the record are each checked.
    EXPECT_FALSE(tree->unmount(false));
    EXPECT_TRUE(filed(mount.path()));
    EXPECT_TRUE(test::isMountPoint(mount.path()));
    EXPECT_FALSE(mount.ended());
    EXPECT_EQ(stateOf(*tree), FileSystemState_Mounted);

    open.reset();
    EXPECT_TRUE(tree->unmount(false));
    ASSERT_TRUE(mount.waitEnded());
    EXPECT_EQ(mount.result(), 0);
    EXPECT_EQ(stateOf(*tree), FileSystemState_NotMounted);
}

TEST_F(DriveLifecycleTest, AnUnmountFromOutsideEndsTheMount) {
    const auto tree = folder("Outside", 0, true);
    DriveMount mount(tree, (home_ / "Outside").string());
    ASSERT_TRUE(mount.waitMounted());
    // Waiting for Mounted first makes the later NotMounted a real change and not the state from
    // before the mount.
    ASSERT_TRUE(test::waitUntil([&] { return stateOf(*tree) == FileSystemState_Mounted; }));

    // This goes straight to the kernel, past the drive's own unmount, so the drive has to notice
    // the end by itself and still clean up its record, map entry and folder.
    ASSERT_EQ(::umount2(mount.path().c_str(), 0), 0) << std::strerror(errno);
    ASSERT_TRUE(mount.waitEnded());
    EXPECT_EQ(mount.result(), 0);
    EXPECT_EQ(stateOf(*tree), FileSystemState_NotMounted);
    EXPECT_FALSE(filed(mount.path()));
    EXPECT_FALSE(std::filesystem::exists(mount.path())) << "the mount folder is restored";
}

TEST_F(DriveLifecycleTest, ABackupFolderIsMountedReadOnly) {
    const auto tree = folder("Backup", 5);
    DriveMount mount(tree, (home_ / "Backup").string());
    ASSERT_TRUE(mount.waitMounted());
    EXPECT_EQ(::mkdir((mount.path() / "new").c_str(), 0755), -1);
    EXPECT_EQ(errno, EROFS);
    // A writable mount puts a desktop.ini in the folder; a read-only one must not.
    EXPECT_FALSE(std::filesystem::exists(mount.path() / "desktop.ini"));
}

// The drive in a process of its own, with its stores and account data in this test's folders.
class HelperProcess {
  public:
    HelperProcess(const std::filesystem::path& mountPoint, const test::TempDir& data)
        : child_({DRIVE_MOUNT_HELPER, mountPoint.string()}, test::ChildProcess::Stop::kEndOfInput,
                 {"NIMBORA_TEST_STORES_FOLDER=" + (data / "stores").string(),
                  "APPDATA=" + (data / "appdata").string()}) {}
    // Silence for 60 s becomes "(nothing)", so a stuck or dead helper fails the comparison with a
    // readable text.
    std::string line() { return child_.readLine(60s).value_or("(nothing)"); }
    void send(const std::string& command) { child_.writeInput(command + "\n"); }
    pid_t pid() const { return child_.pid(); }
    std::optional<int> wait() { return child_.wait(30s); }

  private:
    test::ChildProcess child_;
};

TEST_F(DriveLifecycleTest, TheCoreShutdownEndsTheMountPromptly) {
    test::TempDir data("drive-helper");
    const std::filesystem::path mountPoint = home_ / "Shutdown";
    // Declared after its data folder, so the helper is destroyed before the folder is.
    HelperProcess helper(mountPoint, data);
    ASSERT_EQ(helper.line(), "mounted " + mountPoint.string());
    ASSERT_TRUE(test::isMountPoint(mountPoint));
    helper.send("shutdown");
    EXPECT_EQ(helper.line(), "ended");
    EXPECT_FALSE(test::isMountPoint(mountPoint));
}

// A killed process leaves a dead mount over the user's moved-aside folder: the next start clears it,
// mounts at the same path, and its clean unmount puts the user's folder back.
TEST_F(DriveLifecycleTest, AMountOfAKilledProcessIsReplacedAtTheSamePath) {
    test::TempDir data("drive-helper");
    const std::filesystem::path mountPoint = home_ / "Killed";
    test::MountGuard guard(mountPoint);
    std::filesystem::create_directories(mountPoint);
    { std::ofstream(mountPoint / "mine.txt") << "the user's own"; }
    {
        HelperProcess first(mountPoint, data);
        ASSERT_EQ(first.line(), "mounted " + mountPoint.string());
        ::kill(first.pid(), SIGKILL);
        // The second helper must not start until the first is gone; only then is its mount a dead
        // one.
        ASSERT_TRUE(first.wait().has_value());
    }
    HelperProcess second(mountPoint, data);
    ASSERT_EQ(second.line(), "mounted " + mountPoint.string());
    second.send("unmount");
    EXPECT_EQ(second.line(), "unmounted 0");
    EXPECT_EQ(second.line(), "ended");
    EXPECT_FALSE(test::isMountPoint(mountPoint));
    std::ifstream mine(mountPoint / "mine.txt");
    // The extra parentheses keep this from being parsed as a function declaration.
    const std::string content((std::istreambuf_iterator<char>(mine)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "the user's own");
    // The moved-aside copy must be gone as well, or the next mount would find a stale one.
    EXPECT_FALSE(std::filesystem::exists(mountPoint.string() + ".backup"));
}

// A start after a kill finds the dead mount of the folder's own drive at its mount point: it is
// taken down and the folder mounted at the same path, with no numbered folder beside it.
TEST_F(DriveLifecycleTest, AFolderMountsAgainWhereItsKilledDriveWas) {
    test::TempDir data("drive-helper");
    const std::string uuid = folder("Crashed")->folderUuid();
    FilesystemInfo record;
    ASSERT_TRUE(SafeSingleton<ConfigStore>::instance()->getFilesystem(uuid, record));
    // Taken from the record, so the dead mount lies exactly where the folder is mounted again
    // below.
    const std::filesystem::path mountPoint = record.mountPoint;
    test::MountGuard guard(mountPoint);
    {
        HelperProcess killed(mountPoint, data);
        ASSERT_EQ(killed.line(), "mounted " + mountPoint.string());
        ::kill(killed.pid(), SIGKILL);
        ASSERT_TRUE(killed.wait().has_value());
    }
    struct stat status {};
    ASSERT_NE(::stat(mountPoint.c_str(), &status), 0);
    // ENOTCONN is what a FUSE mount answers once its serving process is gone. Without this check
    // the test could pass on a path with nothing mounted.
    ASSERT_EQ(errno, ENOTCONN);

    ASSERT_TRUE(startMountThread(record.description, record.mountPoint, record.manifestBlockId,
                                 record.manifestKey, uuid, record.folderType));
    // The mount proceeds on another thread, and the map may have no drive for the path yet, so the
    // pointer is tested before its media state.
    ASSERT_TRUE(test::waitUntil(
        [&] {
            const auto drive = drive::DriveMap::instance().find(mountPoint.string());
            return drive && drive->mediaMounted();
        },
        60s));
    EXPECT_TRUE(std::filesystem::exists(mountPoint / "notes.txt"));
    for (const auto& entry : std::filesystem::directory_iterator(home_.path())) {
        EXPECT_EQ(entry.path().filename().string().find("Crashed ("), std::string::npos) << entry.path();
    }
    // The cast is unchecked; it relies on this uuid belonging to a folder built by the fixture.
    const auto open = std::static_pointer_cast<VirtualFilesystem>(
        SafeSingleton<ConfigStore>::instance()->getVirtualFilesystem(uuid));
    // A plain unmount can be refused while something still has the drive open, so it is repeated
    // for up to 30 s.
    ASSERT_TRUE(test::waitUntil([&] { return open->unmount(false); }, 30s));
    EXPECT_FALSE(test::isMountPoint(mountPoint));
}

}  // namespace
}  // namespace nimbora
