// Drive detection: the mount table's lines as parsed, the new drives a change of a table file
// reports, and, where this process may mount, real mounts seen through the table's change signal.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <QSignalSpy>
#include <QStringList>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "gui/shell/DriveDetector.h"
#include "gui/shell/FSModel.h"
#include "gui/shell/MountTable.h"
#include "platform/fskit/KitFileSystem.h"
#include "platform/fskit/MountCommands.h"
#include "tests/support/core/TempDir.h"
#include "tests/support/fuse/FuseTestSupport.h"

namespace nimbora {
namespace {

// The path's bytes are read as UTF-8, which keeps names beyond ASCII intact on their way into Qt
// strings.
QString mountFolderText(const std::filesystem::path& path) {
    return QString::fromStdString(path.string());
}

TEST(MountTableTest, LinesAsParsed) {
    // An entry keeps the mount id, the mount point, the type and the source. The number of
    // optional fields before the lone "-" varies from none to several, so what follows is found by
    // that dash and not by position. An escape is a backslash and three octal digits for one byte:
    // \040 is 32, a space, and \303\234 are the two UTF-8 bytes of Ü. Two digits, \400 (256, too
    // large for a byte) and \x41 are malformed. An empty source between two spaces is accepted, an
    // empty type is not.
    const struct {
        const char* line;
        std::optional<MountEntry> entry;  // nullopt: malformed
    } cases[] = {
        {"36 35 98:0 /mnt1 /mnt/parent rw,noatime master:1 - ext3 /dev/root rw,errors=continue",
         MountEntry{36, "/mnt/parent", "ext3", "/dev/root"}},
        {"40 22 8:17 / /media/user/My\\040Stick rw,nosuid - vfat /dev/sdb1 rw",
         MountEntry{40, "/media/user/My Stick", "vfat", "/dev/sdb1"}},
        {"41 22 8:18 / /media/user/a\\011b\\012c\\134d rw shared:3 master:2 - exfat /dev/sdb2 rw",
         MountEntry{41, "/media/user/a\tb\nc\\d", "exfat", "/dev/sdb2"}},
        {"42 22 8:19 / /media/user/\\303\\234ber rw - vfat /dev/sdb3 rw",
         MountEntry{42, QStringLiteral("/media/user/Über"), "vfat", "/dev/sdb3"}},
        {"43 22 0:50 / /mnt/x rw - fuse.sshfs user@host:/srv rw",
         MountEntry{43, "/mnt/x", "fuse.sshfs", "user@host:/srv"}},
        {"44 22 0:51 / /mnt/y rw - tmpfs  rw", MountEntry{44, "/mnt/y", "tmpfs", ""}},
        {"", std::nullopt},
        {"garbage", std::nullopt},
        {"36 35 98:0 /mnt1 /mnt/parent rw,noatime master:1 ext3 /dev/root rw", std::nullopt},
        {"36 35 98:0 /mnt1 /mnt/parent rw - ext3 /dev/root", std::nullopt},
        {"36 35 98:0 /mnt1 /mnt/parent rw - ext3 /dev/root rw extra", std::nullopt},
        {"36 35 98:0 /mnt1 /mnt/parent - ext3 /dev/root rw", std::nullopt},
        {"x 35 98:0 / /mnt/a rw - ext3 /dev/root rw", std::nullopt},
        {"36 35 98 / /mnt/a rw - ext3 /dev/root rw", std::nullopt},
        {"36 35 98:0 / mnt/a rw - ext3 /dev/root rw", std::nullopt},
        {"36 35 98:0 / /mnt/a\\04 rw - ext3 /dev/root rw", std::nullopt},
        {"36 35 98:0 / /mnt/a\\400 rw - ext3 /dev/root rw", std::nullopt},
        {"36 35 98:0 / /mnt/a\\x41b rw - ext3 /dev/root rw", std::nullopt},
        {"36 35 98:0 / /mnt/a\\ rw - ext3 /dev/root rw", std::nullopt},
        {"36 35 98:0 / /mnt/a rw -  /dev/root rw", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(parseMountLine(c.line), c.entry);
    }
    // Starting from -1 shows that the parser sets the count itself. The 2 are "broken line" and
    // the blank line; the last line counts although no newline ends it.
    int skipped = -1;
    const QVector<MountEntry> table = parseMountTable(
        "36 35 98:0 / /a rw - ext3 /dev/root rw\nbroken line\n\n37 35 98:0 / /b rw - ext3 /dev/root rw",
        &skipped);
    EXPECT_EQ(table, (QVector<MountEntry>{{36, "/a", "ext3", "/dev/root"}, {37, "/b", "ext3", "/dev/root"}}));
    EXPECT_EQ(skipped, 2);
}

// One line of a table: mount `id` at `point` (escaped as the kernel writes it).
std::string mountLine(int id, const std::string& point, const std::string& type = "vfat",
                      const std::string& source = "/dev/sdb1") {
    // The point is inserted as given, so a caller must write a space as \040, or the line would
    // gain a field and become malformed.
    return std::to_string(id) + " 22 8:17 / " + point + " rw,nosuid,nodev shared:9 - " + type + " " + source +
           " rw\n";
}

// The table as it stands before each change. It already holds a local drive under a drive folder,
// /media/user/OLD, so a detector that forgot what it saw at the start would report it and fail the
// cases below.
const std::string kBaseMountTable =
    "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw,errors=remount-ro\n"
    "23 22 0:21 / /proc rw,nosuid shared:2 - proc proc rw\n" +
    mountLine(30, "/media/user/OLD") + mountLine(31, "/mnt/share", "nfs4", "srv:/share");

class DriveDetectorTableTest : public ::testing::Test {
  protected:
    // The table has to exist before a test builds its detector, which takes the mounts found then
    // as already known.
    DriveDetectorTableTest() { test::writeFile(table_, kBaseMountTable); }

    // The drives that a change of the table to `text` reports, in order.
    QStringList drivesAfter(DriveDetector& detector, const std::string& text) {
        // The spy is connected before the rescan and read straight after it with no event loop in
        // between, so the signals counted are those emitted inside rescan().
        test::writeFile(table_, text);
        QSignalSpy spy(&detector, &DriveDetector::windowDriveNotification);
        detector.rescan();
        QStringList drives;
        for (const QList<QVariant>& arguments : spy) drives.append(arguments.at(0).toString());
        return drives;
    }

    // Declared before table_, whose path is built from it; members are initialised in this order.
    test::TempDir folder_{"drive-detector"};
    const std::filesystem::path table_ = folder_ / "mountinfo";
    // One folder ends in a slash and the others do not; both spellings have to match the mounts
    // below them.
    const QStringList driveFolders_{"/media/user", "/run/media/user/", "/mnt"};
};

TEST_F(DriveDetectorTableTest, NewLocalMountsUnderTheDriveFoldersInTableOrder) {
    // One folder mounted under a drive folder, one that lives under one and was never mounted.
    FSModel model;
    // The local path lies outside the drive folders, so only the mount point can exclude this one.
    CoreApi::MountedFS mounted;
    mounted.uuid = QStringLiteral("0001");
    mounted.localPath = QStringLiteral("/home/user/Docs");
    mounted.mountPoint = QStringLiteral("/media/user/Cloudified");
    CoreApi::MountedFS local;
    local.uuid = QStringLiteral("0002");
    // The trailing slash is deliberate input: the table names /media/user/Photos without one, and
    // the two must still compare equal.
    local.localPath = QStringLiteral("/media/user/Photos/");
    model.setMountedFileSystems({{mounted.uuid, mounted}, {local.uuid, local}});
    // A mount with this source is the program's own drive and is not reported, wherever it
    // appears.
    const std::string ownDrive =
        QString::fromWCharArray(fskit::KitFileSystem::kDefaultFileSystemName).toStdString();

    // An empty list means the added mounts stay silent. In "two at once", id 41 stands before 40
    // and is reported first, so the order is that of the lines, not of the ids. FUSE alone
    // excludes nothing: fuse.exfat on a device is reported, fuse.sshfs is not. "Outside" covers
    // the near misses: a drive folder itself is not under itself, and /media/username only shares
    // its leading text with /media/user.
    const struct {
        const char* name;
        std::string added;  // lines after the base table
        QStringList drives;
    } cases[] = {
        {"a stick", mountLine(40, "/media/user/STICK"), {"/media/user/STICK"}},
        {"escaped", mountLine(40, "/run/media/user/My\\040Stick\\134x"), {"/run/media/user/My Stick\\x"}},
        {"two at once, table order",
         mountLine(41, "/mnt/zulu") + mountLine(40, "/media/user/alpha", "ntfs3"),
         {"/mnt/zulu", "/media/user/alpha"}},
        {"nested", mountLine(40, "/mnt/a/b"), {"/mnt/a/b"}},
        {"nfs", mountLine(40, "/mnt/n", "nfs", "srv:/x"), {}},
        {"nfs4", mountLine(40, "/mnt/n", "nfs4", "srv:/x"), {}},
        {"cifs", mountLine(40, "/mnt/n", "cifs", "//srv/x"), {}},
        {"smb3", mountLine(40, "/mnt/n", "smb3", "//srv/x"), {}},
        {"9p", mountLine(40, "/mnt/n", "9p", "host"), {}},
        {"sshfs", mountLine(40, "/media/user/n", "fuse.sshfs", "user@srv:/x"), {}},
        {"our drive", mountLine(40, "/media/user/Nimbora", "fuse", ownDrive), {}},
        {"a local FUSE drive",
         mountLine(40, "/media/user/disk", "fuse.exfat", "/dev/sdc1"),
         {"/media/user/disk"}},
        {"a mount point of the model", mountLine(40, "/media/user/Cloudified", "fuse", "Docs"), {}},
        {"a local path of the model", mountLine(40, "/media/user/Photos"), {}},
        {"outside the drive folders",
         mountLine(40, "/home/user/x") + mountLine(41, "/mnt") + mountLine(42, "/media/username/x") +
             mountLine(43, "/media/user"),
         {}},
        {"among malformed lines",
         "broken\n" + mountLine(40, "/mnt/ok") + "40 22 8:1 / /mnt/bad\\9 rw - vfat x rw\n",
         {"/mnt/ok"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case left its own lines in the file; without this reset the new detector
        // would take them as known mounts.
        test::writeFile(table_, kBaseMountTable);
        DriveDetector detector(model, driveFolders_, mountFolderText(table_));
        EXPECT_EQ(drivesAfter(detector, kBaseMountTable + c.added), c.drives);
        // Nothing is new a second time.
        EXPECT_EQ(drivesAfter(detector, kBaseMountTable + c.added), QStringList{});
    }
}

TEST_F(DriveDetectorTableTest, RemovalsAndRemountsOverTime) {
    FSModel model;
    DriveDetector detector(model, driveFolders_, mountFolderText(table_));
    // One detector runs through all steps, so each row depends on those before it and the order
    // matters. The first step cuts the table before mount 30, and its return with the same id and
    // point counts as new because the removal was seen. Mount 40 with other options is still the
    // same mount. The unreadable table must leave the known mounts untouched: the step after it
    // reports /mnt/x once, for mount 41 stacked over 40, and not /media/user/OLD again.
    const struct {
        const char* name;
        std::optional<std::string> table;  // nullopt: the table cannot be read
        QStringList drives;
    } steps[] = {
        {"the old drive removed", kBaseMountTable.substr(0, kBaseMountTable.find("30 22")), {}},
        {"mounted again, as a new mount", kBaseMountTable, {"/media/user/OLD"}},
        {"a new drive", kBaseMountTable + mountLine(40, "/mnt/x"), {"/mnt/x"}},
        {"the same mount, other options",
         kBaseMountTable + "40 22 8:17 / /mnt/x ro - vfat /dev/sdb1 ro\n",
         {}},
        {"an unreadable table", std::nullopt, {}},
        {"a mount over the last one",
         kBaseMountTable + mountLine(40, "/mnt/x") + mountLine(41, "/mnt/x"),
         {"/mnt/x"}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        if (step.table) {
            EXPECT_EQ(drivesAfter(detector, *step.table), step.drives);
        } else {
            // With the file gone the rescan has nothing to read; the next step's write creates it
            // anew.
            std::filesystem::remove(table_);
            QSignalSpy spy(&detector, &DriveDetector::windowDriveNotification);
            detector.rescan();
            EXPECT_EQ(spy.count(), 0);
        }
    }
}

TEST(DriveDetectorTest, DefaultDriveFoldersAreTheUsersOnes) {
    const QStringList folders = DriveDetector::defaultDriveFolders();
    // The lines below index the list, so a wrong size has to end the test here.
    ASSERT_EQ(folders.size(), 3);
    EXPECT_TRUE(folders[0].startsWith(QStringLiteral("/media/")));
    // mid(7) drops the seven characters of "/media/", leaving the user's part: /media/user gives
    // /run/media/user. Both folders must agree on it.
    EXPECT_EQ(folders[1], QStringLiteral("/run/media/") + folders[0].mid(7));
    EXPECT_EQ(folders[2], QStringLiteral("/mnt"));
}

// A mount made by the test, undone when it leaves.
struct ScopedTestMount {
    std::filesystem::path folder;
    ~ScopedTestMount() {
        // MNT_DETACH takes the mount out of the tree at once even if something still uses it, so
        // cleanup does not fail as busy. An empty folder means there is nothing to undo.
        if (!folder.empty()) ::umount2(folder.c_str(), MNT_DETACH);
    }
};

TEST(DriveDetectorMountTest, ATmpfsUnderADriveFolderSignalsOnceAndOurFuseDriveNot) {
    // Mounting needs privileges and a usable FUSE, so a machine without them skips the test
    // instead of failing it.
    if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    if (const std::optional<std::string> reason = test::fuseUnavailableReason()) GTEST_SKIP() << *reason;
    test::TempDir drives("drive-folder");
    std::filesystem::create_directories(drives / "stick");
    std::filesystem::create_directories(drives / "ours");
    FSModel model;
    // Built before either mount is made, so both count as changes. No table file is passed, and
    // the test never calls rescan(): the signal has to come from the detector's own watching.
    DriveDetector detector(model, {mountFolderText(drives.path())});
    QSignalSpy spy(&detector, &DriveDetector::windowDriveNotification);

    // The program's own drive first: a FUSE mount under the kit's name, never served (nothing
    // here reads it).
    fskit::FuseMountOptions options;
    options.fileSystemName =
        QString::fromWCharArray(fskit::KitFileSystem::kDefaultFileSystemName).toStdString();
    const fskit::FuseMountResult fuse = fskit::mountFuse(drives / "ours", options);
    // A negative descriptor means the mount failed, so this check comes before the guards below
    // take over the descriptor and the folder.
    if (fuse.fd < 0) GTEST_SKIP() << "cannot mount FUSE here: " << fuse.message;
    const test::ScopedFd fuseFd(fuse.fd);
    // Guards are destroyed in reverse order, so the mounts are undone before the temporary folder
    // that holds them goes.
    const ScopedTestMount fuseMount{drives / "ours"};

    if (::mount("tmpfs", (drives / "stick").c_str(), "tmpfs", 0, "size=1m") != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    }
    // Made only after the mount succeeded, so a skipped test does not try to unmount a plain
    // folder.
    const ScopedTestMount stick{drives / "stick"};

    // The tmpfs came after the FUSE mount, so once it is reported both changes were read.
    ASSERT_TRUE(spy.wait(10000));
    // The wait ends at the first signal, or fails after ten seconds. A report of the FUSE drive
    // would show here as a second signal, or below as the wrong path.
    EXPECT_EQ(spy.count(), 1);
    EXPECT_EQ(spy.at(0).at(0).toString(), mountFolderText(drives / "stick"));
}

}  // namespace
}  // namespace nimbora
