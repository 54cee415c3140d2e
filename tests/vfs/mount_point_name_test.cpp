// The mount point on this computer for a folder path from the configuration, with the volume
// answers given by the test and the home folder a temporary folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime/SafeSingleton.h"
#include "core/runtime/UuidGenerator.h"
#include "core/session/ConfigStore.h"
#include "core/vfs/VirtualFilesystem.h"
#include "tests/support/core/TempDir.h"
#include "tests/vfs/MountTestSupport.h"
#include "tests/vfs/VfsTestService.h"
#include "tests/vfs/VfsTestSupport.h"

namespace nimbora {
namespace mount_point_name_test {

using test::VfsTestService;

class MountPointNameTest : public ::testing::Test {
  protected:
    void SetUp() override {
        VfsTestService::service();
        volumes_.labels = {{"D:/", {"Backup", 7}},
                           {"E:/", {"", 1234}},
                           {"G:/", {"a/b", 77}},
                           {"/media/usb", {"Holiday", 5}},
                           {"/", {"", 1}}};
        volumes_.roots = {"/media/usb", "/", (home_.product() / "Photos").string()};
    }

    std::string product(const std::string& name) const { return (home_.product() / name).string(); }

    test::TemporaryHome home_;
    test::FixedVolumes volumes_;
};

TEST_F(MountPointNameTest, PathsFromEveryKindOfComputer) {
    const struct {
        std::string configured;
        std::string expected;
    } cases[] = {
        {"D:\\", product("Backup")},
        {"E:/", product("Unlabeled Drive 1234")},
        {"E:", product("Unlabeled Drive 1234")},
        {"F:\\", product("Unlabeled Drive 4294967295")},  // no such volume here
        {"G:/", product("Unlabeled Drive 77")},           // a label that cannot name a folder
        {"\\\\nas\\share\\Music", product("Music")},
        {"//nas/share/Music", product("Music")},
        {"\\\\nas/share\\Music\\", product("Music")},
        {"C:\\Users\\ann\\Photos", product("Photos")},
        {"C:/Users/ann/Photos", product("Photos")},
        {"C:\\Users\\ann\\Photos:2012:raw", product("Photos:2012:raw")},  // two colons
        {"/home/ann/a:b:c", product("a:b:c")},
        {"/Volumes/Photos/2012", product("Photos/2012")},
        {"/Volumes", home_.product().string()},
        {"/Volumesque/x", "/Volumesque/x"},
        {"/media/usb", product("Holiday")},  // a mount root
        {"/", product("Unlabeled Drive 1")},
        {product("Photos"), product("Photos")},  // the product folder's mounts are no drives
        {"/srv/shared/photos", "/srv/shared/photos"},
        {"photos/2012", "photos/2012"},  // relative: the mount refuses it
        // Nothing outside the product folder is made of a name that is no folder name.
        {"C:\\Users\\..", ""},
        {"/Volumes/../etc", ""},
        {"a:b:\\..", ""},
    };
    VirtualFilesystem tree;
    for (const auto& c : cases) {
        EXPECT_EQ(tree.getMountPointName(c.configured), c.expected) << c.configured;
    }
}

TEST_F(MountPointNameTest, AMountPointRecordReplacesTheConfiguredPathUnlessItDoesNotDecode) {
    const std::optional<UuidRecordStore> records =
        SafeSingleton<ConfigStore>::instance()->accountRecordStore();
    ASSERT_TRUE(records);
    VirtualFilesystem tree;
    const std::string uuid = tree.folderUuid();
    ASSERT_TRUE(records->writeElkRecord(uuid, "D:\\", "mountpoints"));
    EXPECT_EQ(tree.getMountPointName("/srv/configured"), product("Backup"));

    struct Damage {
        std::string name;
        std::function<void()> apply;
    };
    const std::vector<Damage> damages = {
        {"bytes that do not decrypt",
         [&] { test::writeFile(records->recordPath(uuid, "mountpoints"), std::string(80, 'x')); }},
        {"a path that is no UTF-8",
         [&] { ASSERT_TRUE(records->writeElkRecord(uuid, "/srv/\xff", "mountpoints")); }},
    };
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.name);
        damage.apply();
        const test::LogCapture log;
        EXPECT_EQ(tree.getMountPointName("/srv/configured"), "/srv/configured");
        EXPECT_EQ(log.lines().size(), 1u);
    }
    records->removeElkRecord(uuid, "mountpoints");
}

}  // namespace mount_point_name_test
}  // namespace nimbora
