// A folder's record mounted the way the core mounts it: a mount request, the drive's mount thread,
// the folder's tree loaded from the service, and the drive at the record's mount point until the
// open tree unmounts it.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/drive/DriveMap.h"
#include "core/drive/WinCBFS.h"
#include "core/runtime/MountRequest.h"
#include "core/runtime/SafeSingleton.h"
#include "core/session/ConfigStore.h"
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

}  // namespace
}  // namespace nimbora
