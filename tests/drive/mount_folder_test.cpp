// The mount folder: where a drive is mounted, what happens to what the user had there, and that
// all of it is back, byte for byte, once the drive is gone.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/drive/MountFolder.h"
#include "core/runtime/Log.h"
#include "core/runtime/Sha256.h"
#include "core/runtime/WinLibrary.h"
#include "platform/volume/VolumeQueries.h"
#include "tests/fskit/MemoryDrive.h"
#include "tests/support/core/ChildProcess.h"
#include "tests/support/core/CountingShellNotifications.h"
#include "tests/support/core/ScopedEnvironment.h"
#include "tests/support/core/TempDir.h"
#include "tests/support/fuse/FuseTestSupport.h"
#include "tests/support/service/LogCapture.h"

namespace nimbora::test {
namespace {

using std::filesystem::path;
using namespace std::chrono_literals;

// What "byte-identical" compares for one entry: type, mode, modification time, the SHA-256 of
// the file's data or the link's target, and every extended attribute.
struct EntryState {
    // Holds st_mode whole, so the file type bits are compared along with the permissions.
    mode_t mode = 0;
    std::int64_t mtimeNs = 0;
    // Stays empty for directories; their contents show up as entries of their own in the tree.
    std::string digest;
    std::map<std::string, std::string> attributes;
    bool operator==(const EntryState&) const = default;
};
using TreeState = std::map<std::string, EntryState>;

// Found by gtest when a comparison fails. It prints neither the digest nor the attribute values,
// so two entries that differ only there look the same in the message.
void PrintTo(const EntryState& entry, std::ostream* out) {
    *out << "{mode " << std::oct << entry.mode << std::dec << ", mtime " << entry.mtimeNs << " ns, "
         << entry.attributes.size() << " attributes}";
}

// The kernel returns the names back to back, each ended by a NUL: "user.a" and "user.b" fill 14
// bytes, and the loop visits offsets 0 and 7. A failed listing gives -1, so the loop does not run
// and the map stays empty. The l-variants read a link's own attributes, not its target's.
std::map<std::string, std::string> attributesOf(const path& p) {
    std::map<std::string, std::string> attributes;
    char names[4096];
    const ssize_t size = ::llistxattr(p.c_str(), names, sizeof names);
    for (ssize_t at = 0; at < size; at += static_cast<ssize_t>(std::strlen(names + at)) + 1) {
        char value[4096];
        const ssize_t length = ::lgetxattr(p.c_str(), names + at, value, sizeof value);
        // A value may hold NUL bytes, so its length comes from the call. An unreadable value still
        // leaves an entry, which makes a later change in readability show up as a difference.
        attributes[names + at] =
            length < 0 ? "(unreadable)" : std::string(value, static_cast<std::size_t>(length));
    }
    return attributes;
}

// Every entry at and below `root`, links not followed; empty when nothing is at `root`.
TreeState snapshot(const path& root) {
    TreeState tree;
    // An explicit stack replaces recursion. The visiting order does not matter, because the map
    // sorts by relative path.
    std::vector<path> pending{root};
    while (!pending.empty()) {
        const path p = pending.back();
        pending.pop_back();
        struct stat status {};
        if (::lstat(p.c_str(), &status) != 0) continue;
        // Keys are relative to the root, which itself becomes ".", so a folder's snapshot can be
        // compared with one taken after it moved to its backup path.
        EntryState& entry = tree[p.lexically_relative(root).string()];
        entry.mode = status.st_mode;
        entry.mtimeNs = status.st_mtim.tv_sec * 1'000'000'000LL + status.st_mtim.tv_nsec;
        entry.attributes = attributesOf(p);
        if (S_ISREG(status.st_mode)) entry.digest = sha256Binary(readFile(p));
        if (S_ISLNK(status.st_mode)) entry.digest = sha256Binary(std::filesystem::read_symlink(p).string());
        // The status comes from lstat, so a link to a directory does not count as a directory here
        // and is not descended into.
        if (S_ISDIR(status.st_mode)) {
            for (const auto& child : std::filesystem::directory_iterator(p)) pending.push_back(child.path());
        }
    }
    return tree;
}

void setTime(const path& p, std::time_t seconds) {
    // The first entry is the access time, the second the modification time. AT_SYMLINK_NOFOLLOW
    // below changes the link itself; without it, setting the time of outside-link would reach for
    // /etc/hostname.
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// A folder as a user keeps one: files, a sub-folder, a private file, a link leading out of it
// and an attribute of its own, all with old times.
void makeUserFolder(const path& folder) {
    // Neither the folder nor "sub" is created beforehand, so this relies on writeFile making
    // missing parents.
    writeFile(folder / "notes.txt", "the user's notes");
    writeFile(folder / "sub" / "data.bin", std::string(70000, '\x5a'));
    std::filesystem::permissions(folder / "sub" / "data.bin", std::filesystem::perms::owner_read);
    std::filesystem::create_symlink("/etc/hostname", folder / "sub" / "outside-link");
    // Where the file system keeps user attributes.
    if (::setxattr((folder / "notes.txt").c_str(), "user.colour", "blue", 4, 0) != 0) {
        // Lack of support is the one failure accepted, which lets the ramfs test use this helper.
        // Another errno fails the test and returns before the times are set.
        ASSERT_EQ(errno, ENOTSUP);
    }
    // Times are set after all the writes, since adding an entry to a directory updates that
    // directory's modification time.
    setTime(folder / "sub" / "outside-link", 1000000000);
    setTime(folder / "sub" / "data.bin", 1100000000);
    setTime(folder / "notes.txt", 1200000000);
    setTime(folder / "sub", 1300000000);
    setTime(folder, 1400000000);
}

// Gives nothing when the attribute cannot be read, which includes a missing path. An empty mark
// would still be returned as an empty string, so the two cases stay distinct.
std::optional<std::string> markOf(const path& p) {
    char value[4096];
    const ssize_t size = ::lgetxattr(p.c_str(), kMovedAsideAttribute, value, sizeof value);
    if (size < 0) return std::nullopt;
    return std::string(value, static_cast<std::size_t>(size));
}

bool inUse(const path& p) {
    return mountFoldersInUse().contains(p);
}

// Answers that no volume can hold a mount, installed while alive.
class RefusingVolumes final : public volume::VolumeQueries {
  public:
    // The registered pointer is shared by the whole process, so the destructor has to clear it
    // before this object is gone.
    RefusingVolumes() { volume::setVolumeQueries(this); }
    ~RefusingVolumes() override { volume::setVolumeQueries(nullptr); }
    bool canHoldMount(const path&) const override { return false; }
    std::optional<volume::VolumeLabel> volumeLabel(const path&) const override { return std::nullopt; }
    bool isMountRoot(const path&) const override { return false; }
};

class MountFolderTest : public ::testing::Test {
  protected:
    // Has to agree with NIMBORAHOMEDIR as set in environment_ below: relocated folders are
    // expected here.
    path product() const { return temp_ / "home" / "Nimbora"; }

    // Mounts a memory drive at `folder` while `body` runs, when FUSE can be used here; the drive's
    // storage is deleted before the mount folder is restored, as the drive object does.
    void whileMounted(const path& folder, const std::function<void()>& body) {
        // Without FUSE the body still runs, on the plain folder, so the checks around the mount
        // are kept.
        if (fuseUnavailable_) {
            body();
            return;
        }
        // Declared before the drive and therefore destroyed after it.
        MountGuard guard(folder);
        MemoryDrive drive;
        drive.addFile(L"/from-the-drive", "cloud data");
        drive.mountAt(folder.string());
        EXPECT_TRUE(isMountPoint(folder)) << folder;
        EXPECT_EQ(readFile(folder / "from-the-drive"), "cloud data");
        EXPECT_FALSE(volume::volumeQueries().canHoldMount(folder)) << "a FUSE volume holds no mount";
        body();
        drive.deleteStorage(true);
    }

    void SetUp() override {
        if (fuseUnavailable_)
            std::cout << "[   NOTE   ] no FUSE mount at the mount folders: " << *fuseUnavailable_
                      << std::endl;
    }

    // Must stay ahead of environment_, whose initialiser builds its paths from it. In reverse
    // order, the environment is put back before the temporary folder goes.
    TempDir temp_{"nimbora-mountfolder"};
    ScopedEnvironment environment_{
        {{"NIMBORAHOMEDIR", (temp_ / "home").string()}, {"APPDATA", (temp_ / "appdata").string()}}};
    const std::optional<std::string> fuseUnavailable_ = fuseUnavailableReason();
};

// What lies at the requested path before the MountFolder is built. kLink is a symbolic link to a
// full folder kept elsewhere.
enum class Before { kNothing, kFullFolder, kEmptyFolder, kLink };

struct Row {
    const char* name;
    Before before;
    bool insideProductFolder;  // the requested path lies in the product folder
    bool unmarkedBackup;       // a "<name>.backup" of the user's own lies beside it
    bool volumeRefuses;        // the volume cannot hold a mount
    bool relocated;            // mounted at "<product folder>/<name>" instead
    // While mounted, the user's folder lies at "<name>.backup" and carries the mark.
    bool movedAside;
    // Exact number of lines logged from preparation through restore.
    std::size_t logLines;
};

TEST_F(MountFolderTest, WhatTheUserHadIsBackAfterTheUnmount) {
    // An unmarked backup blocks moving aside, so "Docs 5" is mounted at "<product folder>/Docs 5".
    // In the sixth row there is nothing to move, so the requested path is used despite the backup,
    // though a line is still logged. A full folder inside the product folder is mounted over in
    // place.
    const Row rows[] = {
        {"nothing", Before::kNothing, false, false, false, false, false, 0},
        {"full folder outside the product folder", Before::kFullFolder, false, false, false, false, true, 0},
        {"empty plain folder", Before::kEmptyFolder, false, false, false, false, true, 0},
        {"full folder inside the product folder", Before::kFullFolder, true, false, false, false, false, 0},
        {"full folder plus an unmarked backup", Before::kFullFolder, false, true, false, true, false, 1},
        {"nothing, but an unmarked backup", Before::kNothing, false, true, false, false, false, 1},
        {"a volume that cannot hold a mount", Before::kFullFolder, false, false, true, true, false, 0},
        {"a link at the mount path", Before::kLink, false, false, false, true, false, 1},
    };
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A name per row, "Docs 1" to "Docs 8", keeps one row's remains from deciding the next
        // row's outcome.
        const std::string name = "Docs " + std::to_string(++index);
        const path requested = (row.insideProductFolder ? product() : temp_ / "outside") / name;
        const path backup = requested.parent_path() / (name + ".backup");
        std::filesystem::create_directories(requested.parent_path());
        if (row.before == Before::kFullFolder) makeUserFolder(requested);
        if (row.before == Before::kEmptyFolder) std::filesystem::create_directory(requested);
        if (row.before == Before::kLink) {
            makeUserFolder(temp_ / "link-target");
            std::filesystem::create_directory_symlink(temp_ / "link-target", requested);
        }
        if (row.unmarkedBackup) makeUserFolder(backup);
        const TreeState before = snapshot(requested);
        // Empty when the user has no backup, so the comparison after the restore then also proves
        // that no backup was left behind.
        const TreeState backupBefore = snapshot(backup);
        const TreeState linkTargetBefore = snapshot(temp_ / "link-target");

        // The optional installs the refusal for this row alone and lifts it when the row ends.
        std::optional<RefusingVolumes> refusing;
        if (row.volumeRefuses) refusing.emplace();
        LogCapture log;
        ScopedCountingShellNotifications notifications;
        const auto start = std::chrono::steady_clock::now();
        // Copied out of the scope, because the checks after the restore need the path once the
        // MountFolder is gone.
        path mounted;
        {
            MountFolder folder(requested);
            mounted = folder.path();
            EXPECT_EQ(mounted, row.relocated ? product() / name : requested);
            EXPECT_TRUE(inUse(mounted));
            EXPECT_TRUE(WinLibrary(ownLibraryPath(), false).containsFolder(mounted));
            const auto refreshed = notifications->refreshed();
            // Both the paths and their order are fixed: the folder first, then its parent.
            EXPECT_EQ(refreshed, (std::vector<path>{mounted, mounted.parent_path()}));
            // symlink_status does not follow links, so a link to a directory would fail here.
            EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::symlink_status(mounted)));
            // This is the row where the folder must move but its backup name is taken. Only a
            // lower bound is checked, so a slow machine cannot fail it.
            if (row.unmarkedBackup && row.relocated) {
                EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms) << "no retries";
            }
            if (row.movedAside) {
                TreeState aside = snapshot(backup);
                // Must come before the lookup of ".", since operator[] would add an entry to an
                // empty tree.
                ASSERT_FALSE(aside.empty());
                EXPECT_EQ(aside["."].attributes[kMovedAsideAttribute], requested.string());
                // The mark is the one permitted difference. With it removed, the rest of the tree
                // must match, modification times included.
                aside["."].attributes.erase(kMovedAsideAttribute);
                EXPECT_EQ(aside, before) << "moved aside unchanged but for the mark";
            } else {
                EXPECT_EQ(snapshot(backup), backupBefore);
            }
            if (row.relocated) {
                EXPECT_EQ(snapshot(requested), before) << "left where it was";
            }
            // Comes after the checks above because a mount hides what lies beneath it. The empty
            // body is enough, since whileMounted does its own checks.
            whileMounted(mounted, [] {});
        }
        // Counted after the scope so that lines logged by the restore are included.
        EXPECT_EQ(log.lines().size(), row.logLines) << ::testing::PrintToString(log.lines());
        EXPECT_FALSE(inUse(mounted));
        EXPECT_FALSE(WinLibrary(ownLibraryPath(), false).containsFolder(mounted));
        EXPECT_EQ(snapshot(requested), before);
        EXPECT_EQ(snapshot(backup), backupBefore);
        EXPECT_EQ(snapshot(temp_ / "link-target"), linkTargetBefore);
        if (row.relocated) {
            EXPECT_FALSE(std::filesystem::exists(mounted)) << "the relocated folder is gone";
        }
    }
}

TEST_F(MountFolderTest, RequestsAreReadWithoutTheWorkingFolder) {
    // A trailing slash or ".." is resolved before the folder is named, so "outside/x/../Dotted"
    // becomes "outside/Dotted". A relative request lands below the product folder. "/", "" and
    // "somewhere/.." leave no folder name and throw.
    struct Case {
        path requested;
        std::optional<path> mountedAt;  // nothing: refused, nothing created
    } cases[] = {
        {temp_ / "outside" / "Trailing" / "", temp_ / "outside" / "Trailing"},
        {temp_ / "outside" / "x" / ".." / "Dotted", temp_ / "outside" / "Dotted"},
        {"Relative", product() / "Relative"},
        {"/", std::nullopt},
        {"", std::nullopt},
        {"somewhere/..", std::nullopt},
    };
    std::filesystem::create_directories(temp_ / "outside" / "x");
    for (const auto& [requested, mountedAt] : cases) {
        SCOPED_TRACE(requested);
        if (!mountedAt) {
            EXPECT_THROW(MountFolder{requested}, std::filesystem::filesystem_error);
            continue;
        }
        {
            MountFolder folder(requested);
            EXPECT_EQ(folder.path(), *mountedAt);
            EXPECT_TRUE(std::filesystem::is_directory(*mountedAt));
        }
        EXPECT_FALSE(std::filesystem::exists(*mountedAt));
    }
    // A relative path is looked up from the test's own working folder, so this shows that nothing
    // was created there.
    EXPECT_FALSE(std::filesystem::exists("Relative"));
    // Also covers the refused requests: a constructor that throws must not leave its path
    // registered.
    EXPECT_TRUE(mountFoldersInUse().empty());
}

TEST_F(MountFolderTest, AFolderThatCannotCarryTheMarkStaysWhereItIs) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a ramfs needs root";
    // ramfs keeps no user attributes.
    const path volume = temp_ / "ramfs";
    std::filesystem::create_directories(volume);
    ASSERT_EQ(::mount("nimbora-test", volume.c_str(), "ramfs", 0, nullptr), 0) << std::strerror(errno);
    // A failed ASSERT returns early, so the unmount sits in a destructor. It runs before the
    // fixture deletes temp_, and MNT_DETACH lets it succeed even if the volume is busy.
    struct Unmount {
        path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{volume};
    const path requested = volume / "Mail";
    makeUserFolder(requested);
    const TreeState before = snapshot(requested);
    LogCapture log;
    {
        MountFolder folder(requested);
        // The volume could hold the folder under its backup name but not the mark, so the drive
        // goes to the product folder instead.
        EXPECT_EQ(folder.path(), product() / "Mail") << "not moved aside unmarked";
        EXPECT_EQ(snapshot(requested), before);
    }
    EXPECT_EQ(log.lines().size(), 1u) << ::testing::PrintToString(log.lines());
    EXPECT_EQ(snapshot(requested), before);
    EXPECT_FALSE(std::filesystem::exists(volume / "Mail.backup"));
}

TEST_F(MountFolderTest, TwoDrivesNeverShareAFolder) {
    const path requested = temp_ / "outside" / "Music";
    std::filesystem::create_directories(requested.parent_path());
    std::filesystem::create_directory_symlink(temp_ / "outside", temp_ / "alias");
    // An optional, so that this folder can be given back midway while the other two are still
    // held.
    auto first = std::make_optional<MountFolder>(requested);
    MountFolder second(requested);
    MountFolder third(temp_ / "alias" / "Music");  // another spelling of the same folder
    EXPECT_EQ(first->path(), requested);
    EXPECT_EQ(second.path(), temp_ / "outside" / "Music (1)");
    // The link is resolved before names are compared: "alias/Music" counts as "outside/Music", and
    // with "Music" and "Music (1)" taken it gets "Music (2)".
    EXPECT_EQ(third.path(), temp_ / "outside" / "Music (2)");
    // Nested so that both drives are mounted at the same time.
    whileMounted(first->path(), [&] { whileMounted(second.path(), [] {}); });

    first.reset();
    EXPECT_FALSE(std::filesystem::exists(requested));
    // Second and third are still held, so getting the plain name rather than a numbered one shows
    // that the reset released exactly its own.
    MountFolder again(requested);
    EXPECT_EQ(again.path(), requested) << "a restored folder's name is free again";
}

TEST_F(MountFolderTest, DrivesPreparedAtOnceGetFoldersOfTheirOwn) {
    const path requested = temp_ / "outside" / "Shared";
    std::filesystem::create_directories(requested.parent_path());
    constexpr int kDrives = 4;
    // Sized before the threads start, so each thread writes to its own slot, no slot moves, and no
    // lock is needed.
    std::vector<std::unique_ptr<MountFolder>> folders(kDrives);
    {
        // The jthreads join when this scope ends, which must happen before the folders are read
        // below.
        std::vector<std::jthread> threads;
        for (auto& folder : folders)
            threads.emplace_back(
                [&folder, &requested] { folder = std::make_unique<MountFolder>(requested); });
    }
    std::set<path> paths;
    for (const auto& folder : folders) paths.insert(folder->path());
    // A set drops duplicates, so four paths mean four different folders. Which thread got which
    // name is not fixed and is not checked.
    EXPECT_EQ(paths.size(), static_cast<std::size_t>(kDrives));
    EXPECT_EQ(mountFoldersInUse(), paths);
    folders.clear();
    EXPECT_TRUE(mountFoldersInUse().empty());
    EXPECT_TRUE(std::filesystem::is_empty(requested.parent_path())) << "every folder removed";
}

TEST_F(MountFolderTest, TheNextPreparationClearsTheMountOfAKilledProcess) {
    if (fuseUnavailable_) GTEST_SKIP() << *fuseUnavailable_;
    const path requested = temp_ / "outside" / "Photos";
    const path backup = temp_ / "outside" / "Photos.backup";
    makeUserFolder(requested);
    const TreeState before = snapshot(requested);
    MountGuard guard(requested);
    {
        // A run killed while its drive was mounted: the user's folder lies marked at the backup
        // and the mount point is stale. Its restore can do nothing there.
        MountFolder killedRun(requested);
        // The mount is held by a child process, so it can be killed without taking the test down.
        ChildProcess holder({FSKIT_MOUNT_HELPER, "hold", killedRun.path().string()});
        // Waits for the mount to exist; a kill before that would leave nothing stale to clear.
        ASSERT_EQ(holder.readLine(30s).value_or("(nothing)"), "mounted");
        ::kill(holder.pid(), SIGKILL);
        // The child must have ended before the mount point is examined.
        ASSERT_TRUE(holder.wait(10s));
    }
    struct stat status {};
    ASSERT_NE(::stat(requested.c_str(), &status), 0);
    // ENOTCONN is what a FUSE mount answers once its process is gone. Without this check the rest
    // could pass with no stale mount at all.
    ASSERT_EQ(errno, ENOTCONN) << "the killed process left no stale mount";
    // The mark names the original path and shows that the destructor of killedRun left the backup
    // alone.
    ASSERT_EQ(markOf(backup), requested.string());

    {
        MountFolder next(requested);
        EXPECT_EQ(next.path(), requested);
        whileMounted(next.path(), [] {});
    }
    // The new MountFolder found the marked backup of the earlier run, and its own restore puts
    // that folder back with its old times.
    EXPECT_EQ(snapshot(requested), before) << "the killed run is undone by the next clean unmount";
    EXPECT_FALSE(std::filesystem::exists(backup));
}

TEST_F(MountFolderTest, FilesLeftInTheMountFolderKeepTheMovedAsideFolderMarked) {
    const path requested = temp_ / "outside" / "Work";
    const path backup = temp_ / "outside" / "Work.backup";
    makeUserFolder(requested);
    {
        MountFolder folder(requested);
        // No drive is mounted, so the file lands in the plain mount folder and is still there when
        // the destructor runs.
        writeFile(requested / "written-meanwhile", "left behind");
    }
    // The restore must neither delete this file nor put the old folder over it, so both stay: the
    // file at the requested path, the user's folder at the backup.
    EXPECT_EQ(readFile(requested / "written-meanwhile"), "left behind");
    EXPECT_EQ(markOf(backup), requested.string()) << "kept for a later clean unmount";
}

}  // namespace
}  // namespace nimbora::test
