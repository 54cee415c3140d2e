// What only a real FUSE mount shows: unmount rules, stale mounts, notices to
// the kernel, the volume as tools see it, and a mount by an unprivileged user.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/fskit/ECBFSError.h"
#include "platform/fskit/KitOperations.h"
#include "platform/fskit/MountCommands.h"
#include "tests/fskit/MemoryDrive.h"
#include "tests/support/core/ChildProcess.h"
#include "tests/support/core/TempDir.h"
#include "tests/support/core/ThreadTestHelpers.h"
#include "tests/support/fuse/FuseTestSupport.h"

namespace nimbora::test {
namespace {

using namespace std::chrono_literals;
using fskit::ECBFSError;

// The standard output of a shell command and its exit status.
std::string runCommand(const std::string& command, int& status) {
    // Callers put 2>&1 into the command when they want its error text in a failure message, since
    // popen with "r" captures standard output alone.
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        // No process was started, so there is no wait status. -1 keeps a caller's comparison with
        // 0 from passing on empty output.
        status = -1;
        return output;
    }
    char buffer[256];
    while (const std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, got);
    // This is the wait status as pclose gives it, not the bare exit code: a command that exits
    // with 1 yields 256 here. Callers may compare it with 0 as it is, but need WEXITSTATUS for
    // anything finer.
    status = ::pclose(pipe);
    return output;
}

// Turns the -1 and errno pair of stat(2) into one value, 0 or the error, so that a test can
// compare it directly with ENOENT or ENOTCONN. It goes through the kernel, which may answer from
// its own cached entries without asking the drive.
int statError(const std::filesystem::path& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? 0 : errno;
}

// Gives each test a fresh folder and a drive that is not mounted yet, so a test can fill the tree
// before it calls mountAt. Members are destroyed in reverse order of declaration: the drive, then
// the guard, then the temporary folder the mount lies in. Keep that order when adding members.
class FuseMountTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Skipping here leaves SetUp at once and the test body does not run, but TearDown still
        // does, with no storage created and guard_ still null.
        if (const auto why = fuseUnavailableReason()) GTEST_SKIP() << *why;
        mountPoint_ = temp_ / "mnt";
        std::filesystem::create_directory(mountPoint_);
        guard_ = std::make_unique<MountGuard>(mountPoint_);
    }

    void TearDown() override {
        // Several tests end with the volume mounted, and a failed ASSERT can leave a body at any
        // point, so the storage is deleted here. The check covers a skipped test and one that
        // never got as far as creating the storage.
        if (drive_.storageExists()) drive_.deleteStorage(true);
    }

    std::filesystem::path at(const std::string& name) const { return mountPoint_ / name; }

    TempDir temp_{"nimbora-fskit"};
    std::filesystem::path mountPoint_;
    std::unique_ptr<MountGuard> guard_;
    MemoryDrive drive_;
};

TEST_F(FuseMountTest, PlainUnmountIsRefusedWhileAFileIsOpenAndForcedUnmountIsNot) {
    drive_.addFile(L"/held", "held data");
    drive_.mountAt(mountPoint_.string());
    // This descriptor is what makes the volume busy. It stays open to the end of the test, across
    // both unmounts.
    ScopedFd held(::open(at("held").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(held.get(), 0);

    try {
        drive_.unmountMedia(false);
        ADD_FAILURE() << "the plain unmount of a busy volume succeeded";
    } catch (const ECBFSError& error) {
        // Only the refusal with code 32 counts. An unmount that failed for another reason must not
        // pass for a refusal, and the mount helper makes the same distinction.
        EXPECT_EQ(error.code(), 32) << error.what();
    }
    // The mount keeps working.
    EXPECT_TRUE(drive_.mediaMounted());
    EXPECT_TRUE(isMountPoint(mountPoint_));
    char buffer[16] = {};
    // "held data" is 9 bytes and the buffer holds 16, so a result of 9 shows that the old
    // descriptor still reads the whole file and stops at its end.
    EXPECT_EQ(::pread(held.get(), buffer, sizeof buffer, 0), 9);
    EXPECT_EQ(statError(at("held")), 0);
    // A refused unmount must leave no trace in the events, or a handler would tear down its state
    // under a volume that is still in use.
    EXPECT_EQ(drive_.count("OnUnmount"), 0u);

    drive_.unmountMedia(true);
    EXPECT_FALSE(isMountPoint(mountPoint_));
    EXPECT_FALSE(drive_.mediaMounted());
    EXPECT_EQ(drive_.count("OnUnmount"), 1u);
    EXPECT_EQ(drive_.count("OnCleanup"), 1u);
    // The file still open got its close event all the same.
    EXPECT_EQ(drive_.openContexts(), 0u);
}

// fsync(2) of a file and of a directory reach their own events, whose failure reaches the caller.
TEST_F(FuseMountTest, FsyncOfAFileAndOfADirectoryRaiseTheirEvents) {
    drive_.addFolder(L"/docs");
    drive_.addFile(L"/docs/f", "x");
    drive_.mountAt(mountPoint_.string());
    ScopedFd file(::open(at("docs/f").c_str(), O_WRONLY | O_CLOEXEC));
    ScopedFd folder(::open(at("docs").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(file.get(), 0);
    ASSERT_GE(folder.get(), 0);
    // Taken after both descriptors are open, so the later comparison covers the two fsync calls
    // alone and shows that neither is passed on as a flush.
    const std::uint64_t flushes = drive_.count("OnFlushFile");
    EXPECT_EQ(::fsync(file.get()), 0);
    EXPECT_EQ(::fsync(folder.get()), 0);
    EXPECT_EQ(drive_.count("OnSyncFile"), 1u);
    EXPECT_EQ(drive_.count("OnSyncDirectory"), 1u);
    EXPECT_EQ(drive_.count("OnFlushFile"), flushes);

    // Both events fail with the same code, yet each call is checked on its own: a directory sync
    // that dropped its handler's error would otherwise go unnoticed.
    drive_.fail("OnSyncFile", 29);
    drive_.fail("OnSyncDirectory", 29);
    EXPECT_EQ(::fsync(file.get()), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(::fsync(folder.get()), -1);
    EXPECT_EQ(errno, EIO);
    // Cleared before the descriptors close at the end of the scope and TearDown deletes the
    // storage, so the injected failures are confined to the two calls above.
    drive_.clearFailures();
}

TEST_F(FuseMountTest, PlainUnmountOfAnIdleVolumeAndMountingAgain) {
    drive_.addFile(L"/f", "x");
    drive_.mountAt(mountPoint_.string());
    EXPECT_EQ(drive_.mountingPointFlags(0), 0x20000u);
    EXPECT_EQ(drive_.fileSystemName(), L"Nimbora");
    EXPECT_EQ(statError(at("f")), 0);
    // No file is open by now, as stat(2) leaves no descriptor behind, so the unforced form has to
    // succeed.
    drive_.unmountMedia(false);
    EXPECT_FALSE(isMountPoint(mountPoint_));
    EXPECT_EQ(drive_.count("OnUnmount"), 1u);
    EXPECT_EQ(statError(at("f")), ENOENT);  // the bare folder again

    // Mounts at the same place without another mountAt, so the storage and its mounting point have
    // to survive an unmount. The argument is the time-out in milliseconds, ten minutes here.
    drive_.mountMedia(600000);
    EXPECT_EQ(statError(at("f")), 0);
    EXPECT_EQ(drive_.count("OnMount"), 2u);
}

TEST_F(FuseMountTest, UnmountFromOutsideRaisesOnUnmount) {
    drive_.mountAt(mountPoint_.string());
    std::string message;
    // Unmounts past the drive's own methods, as another program would. The drive can learn of it
    // only from the end of its FUSE session.
    ASSERT_EQ(fskit::unmountFuse(mountPoint_, false, message), 0) << message;
    EXPECT_TRUE(drive_.waitForUnmounts(1));
    // The session ends on its own; mounting again works.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // OnUnmount may be seen before the drive reports itself as unmounted, so this polls, with a
    // limit that makes a session that never ends fail the test instead of hanging it.
    while (drive_.mediaMounted() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(drive_.mediaMounted());
    drive_.mountMedia(600000);
    EXPECT_TRUE(isMountPoint(mountPoint_));
}

TEST_F(FuseMountTest, ClearsTheMountOfAKilledProcessAndMountsAgain) {
    {
        // The mount has to belong to another process, as SIGKILL would otherwise end the test
        // itself. Waiting for "mounted" makes sure that there is a live mount to orphan.
        ChildProcess holder({FSKIT_MOUNT_HELPER, "hold", mountPoint_.string()});
        ASSERT_EQ(holder.readLine(30s).value_or("(nothing)"), "mounted");
        ::kill(holder.pid(), SIGKILL);
        // Waits until the process is gone. Its /dev/fuse descriptor is closed by then, which is
        // what turns the mount into a dead one.
        ASSERT_TRUE(holder.wait(10s));
    }
    // The kernel answers ENOTCONN for a FUSE mount whose server has gone. This proves the
    // precondition: without a dead mount the rest would test an ordinary mount.
    ASSERT_EQ(statError(mountPoint_), ENOTCONN) << "the killed process left no dead mount";

    drive_.addFile(L"/after", "again");
    // The test does not unmount the dead mount itself, so mountAt has to clear it before it mounts
    // again.
    drive_.mountAt(mountPoint_.string());
    EXPECT_EQ(statError(at("after")), 0);
    drive_.unmountMedia(false);
    // The folder must be bare now. A dead mount left underneath the new one would show up again at
    // this point.
    EXPECT_FALSE(isMountPoint(mountPoint_));
}

TEST_F(FuseMountTest, NoticeUnderTheHandlersLockDoesNotDeadlock) {
    drive_.addFolder(L"/dir");
    drive_.addFile(L"/dir/x", "aaa");
    drive_.mountAt(mountPoint_.string());
    struct stat status {};
    ASSERT_EQ(::stat(at("dir/x").c_str(), &status), 0);
    // Size 3 is the stale value to get rid of: if the notice below were lost, the kernel could go
    // on answering 3 instead of 7.
    ASSERT_EQ(status.st_size, 3);  // now cached by the kernel

    std::promise<void> entered;
    // The hook can see the same event more than once, and a second set_value on a promise throws.
    // The exchange lets only the first one through.
    std::atomic<bool> signalled{false};
    drive_.setEventHook([&](const std::string& event, const std::wstring& path) {
        if (event == "OnGetFileInfo" && path == L"/dir/fresh" && !signalled.exchange(true))
            entered.set_value();
    });
    // Stands for a handler that holds its own lock while it reports a change. The order matters:
    // lock first, then start the lookup, then send the notice.
    std::unique_lock tree(drive_.treeLock());
    drive_.addFile(L"/dir/fresh", "new");
    // A lookup in /dir now waits for the tree lock held here.
    std::thread lookup([&] { EXPECT_EQ(statError(at("dir/fresh")), 0); });
    // Without this wait the notice could be sent before the lookup had reached the handler, and
    // the test would pass without ever building the situation it is about.
    ASSERT_EQ(entered.get_future().wait_for(20s), std::future_status::ready);

    // Change the tree and tell the kernel while still holding the lock.
    drive_.removeEntry(L"/dir/x");
    // Removed and added again under the same name, the file now has 7 bytes while the kernel still
    // remembers 3.
    drive_.addFile(L"/dir/x", "bbbbbbb");
    // The possible cycle: the lookup waits for the tree lock, the kernel's invalidation in /dir
    // can wait for that lookup, and the notice's caller would wait for the invalidation while the
    // lock is held. It runs on another thread so that such a cycle shows as a time-out. The path
    // is written with backslashes, which has to name the same entry as /dir/x.
    auto notice =
        std::async(std::launch::async, [&] { drive_.notifyDirectoryChange(L"\\dir\\x", 3, false); });
    // Recorded before the unlock, because releasing the lock would also free a notice that had
    // been stuck. The assertion comes only after the join, since leaving with a joinable thread
    // would end the program.
    const bool returned = notice.wait_for(10s) == std::future_status::ready;
    tree.unlock();  // releases the lookup either way
    lookup.join();
    ASSERT_TRUE(returned) << "the notice waited on the kernel while its caller held the tree lock";
    notice.get();

    // Notices run in order: once a later one is delivered, the first is too.
    drive_.notifyDirectoryChange(L"/dir/other", fskit::kNotifyAdded, true);
    ASSERT_EQ(::stat(at("dir/x").c_str(), &status), 0);
    // 7 is the length of the new content. The cached 3 would mean that the notice named the wrong
    // entry or was never delivered.
    EXPECT_EQ(status.st_size, 7);

    // A rename made elsewhere: the old name is gone at once, the new one is there.
    drive_.renameEntry(L"/dir/x", L"/dir/y");
    // The removal does not wait, but the next call does. As notices run in order, both have been
    // delivered by the time the names are checked.
    drive_.notifyDirectoryChange(L"/dir/x", fskit::kNotifyRemoved, false);
    drive_.notifyDirectoryChange(L"/dir/y", fskit::kNotifyAdded, true);
    EXPECT_EQ(statError(at("dir/x")), ENOENT);
    EXPECT_EQ(statError(at("dir/y")), 0);
}

TEST_F(FuseMountTest, ToolsSeeTheVolumeSizeLabelAndName) {
    drive_.mountAt(mountPoint_.string());
    struct statvfs volume {};
    ASSERT_EQ(::statvfs(mountPoint_.c_str(), &volume), 0);
    // f_blocks counts units of f_frsize bytes, so only the product can be compared with the sector
    // count times 512.
    EXPECT_EQ(static_cast<std::uint64_t>(volume.f_blocks) * volume.f_frsize,
              MemoryDrive::kTotalSectors * 512);

    int status = 0;
    const std::string quoted = "'" + mountPoint_.string() + "'";
    // With -B1 df prints plain bytes, so the exact number can be searched for in its output. Any
    // other unit would round it.
    const std::string df = runCommand("df -B1 --output=size " + quoted + " 2>&1", status);
    EXPECT_EQ(status, 0) << df;
    EXPECT_NE(df.find(std::to_string(MemoryDrive::kTotalSectors * 512)), std::string::npos) << df;

    // The label and the id through ioctl(2) on the root.
    const int root = ::open(mountPoint_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(root, 0);
    char label[FSLABEL_MAX] = {};
    ASSERT_EQ(::ioctl(root, FS_IOC_GETFSLABEL, label), 0) << std::strerror(errno);
    // The label is kept as wide characters by the drive and has to arrive as a narrow,
    // zero-terminated string in the caller's buffer.
    EXPECT_STREQ(label, "Test volume");
    std::uint32_t id = 0;
    ASSERT_EQ(::ioctl(root, fskit::kGetVolumeIdRequest, &id), 0) << std::strerror(errno);
    EXPECT_EQ(id, MemoryDrive::kVolumeId);
    char renamed[FSLABEL_MAX] = "Renamed";
    ASSERT_EQ(::ioctl(root, FS_IOC_SETFSLABEL, renamed), 0) << std::strerror(errno);
    // Read from the drive itself and not by a second ioctl, which shows that the new label got as
    // far as the handler.
    EXPECT_EQ(drive_.label(), L"Renamed");
    ::close(root);

    // The mount reports "Nimbora" as its source.
    const std::string mounts = runCommand("findmnt -n -o SOURCE " + quoted + " 2>&1", status);
    // -n drops the heading and -o SOURCE leaves one column, so the whole output is the name and a
    // line end. An error text, merged in by 2>&1, would fail the comparison and be shown.
    EXPECT_EQ(mounts, "Nimbora\n");
}

TEST_F(FuseMountTest, TheKernelKnowsThereAreNoExtendedAttributes) {
    drive_.mountAt(mountPoint_.string());
    MountFiles mounted(mountPoint_);
    Files& files = mounted;
    ASSERT_EQ(files.writeFile("/small.txt", "first"), 0);
    // The second write meets a file that already exists, so both the creating and the overwriting
    // path run before the attributes are queried.
    ASSERT_EQ(files.writeFile("/small.txt", "second"), 0);
    // Told once, the kernel answers every attribute query itself, the one it makes before each
    // write included.
    for (const char* name : {"security.capability", "user.nimbora.volume_label"}) {
        SCOPED_TRACE(name);
        // A null buffer of size 0 asks only for the length. EOPNOTSUPP says that the volume has no
        // attributes at all, whereas a single missing attribute would give ENODATA.
        EXPECT_EQ(::getxattr(at("small.txt").c_str(), name, nullptr, 0), -1);
        EXPECT_EQ(errno, EOPNOTSUPP);
        EXPECT_EQ(::getxattr(mountPoint_.c_str(), name, nullptr, 0), -1);
        EXPECT_EQ(errno, EOPNOTSUPP);
    }
    EXPECT_EQ(::setxattr(mountPoint_.c_str(), "user.other", "x", 1, 0), -1);
    std::string data;
    ASSERT_EQ(files.readFile("/small.txt", data), 0);
    EXPECT_EQ(data, "second");
}

TEST_F(FuseMountTest, OtherSpellingsGoWithTheirFile) {
    drive_.mountAt(mountPoint_.string());
    MountFiles mounted(mountPoint_);
    Files& files = mounted;
    ASSERT_EQ(files.writeFile("/Readme.TXT", "text"), 0);
    ASSERT_EQ(files.writeFile("/Notes.txt", "notes"), 0);
    // The kernel now caches each of these spellings as an entry of its own.
    EXPECT_EQ(statError(at("README.txt")), 0);
    // Both lookups must succeed first. They put the other spellings into the kernel's cache, and
    // without them the ENOENT checks below would prove nothing.
    EXPECT_EQ(statError(at("NOTES.TXT")), 0);
    ASSERT_EQ(files.unlink("/Readme.TXT"), 0);
    // The kernel itself updates only the entries of the two names given here. It does not know
    // that NOTES.TXT meant the same file.
    ASSERT_EQ(files.rename("/Notes.txt", "/moved.txt"), 0);
    // The kernel's entries of the other spellings are dropped by the notifier, which runs in order.
    drive_.notifyDirectoryChange(L"/unrelated", fskit::kNotifyModified, true);
    EXPECT_EQ(statError(at("README.txt")), ENOENT);
    EXPECT_EQ(statError(at("NOTES.TXT")), ENOENT);
    // The new name has to be reachable in any spelling too, so the notifier must not leave a stale
    // "not found" behind.
    EXPECT_EQ(statError(at("MOVED.TXT")), 0);
}

TEST_F(FuseMountTest, ShellCommandsWork) {
    drive_.mountAt(mountPoint_.string());
    int status = 0;
    // The semicolons split the chain on purpose. The first rmdir has to fail, because docs still
    // holds b.txt, and echo then prints its status 1. The last part removes the file and the
    // folder, and its status becomes the status of the whole command.
    const std::string output = runCommand(
        "cd '" + mountPoint_.string() +
            "' && mkdir docs && echo hello > docs/a.txt && cat docs/a.txt && mv docs/a.txt docs/b.txt && "
            "ls docs && rmdir docs 2>/dev/null; echo \"rmdir: $?\"; rm docs/b.txt && rmdir docs && ls -A "
            "2>&1",
        status);
    EXPECT_EQ(status, 0) << output;
    // cat prints "hello" and ls prints "b.txt" right after it, so finding the two lines together
    // shows both the content and the result of the move.
    EXPECT_NE(output.find("hello\nb.txt\n"), std::string::npos) << output;
    EXPECT_NE(output.find("rmdir: 1"), std::string::npos) << output;  // not empty
    // The releases of the shell's files arrive after their close(2) has returned.
    EXPECT_TRUE(test::waitUntil([&] { return drive_.openContexts() == 0; }, std::chrono::seconds(10)));
}

TEST_F(FuseMountTest, OperationsWithoutAHandlerAreNotPermitted) {
    drive_.addFile(L"/f", "x");
    drive_.mountAt(mountPoint_.string());
    // Each call is valid in itself, with an existing source and a free target name, so that EPERM
    // comes from the missing operation and not from a bad argument. The chown passes -1 for the
    // group, which leaves it alone.
    const struct {
        const char* what;
        std::function<int()> call;
    } cases[] = {
        {"symlink", [&] { return ::symlink("f", at("link").c_str()); }},
        {"link", [&] { return ::link(at("f").c_str(), at("hard").c_str()); }},
        {"mknod", [&] { return ::mknod(at("fifo").c_str(), S_IFIFO | 0600, 0); }},
        {"chown to another user", [&] { return ::chown(at("f").c_str(), ::getuid() + 1, -1); }},
    };
    for (const auto& c : cases) {
        // Reset for each case, so that an errno left by the case before cannot satisfy the check.
        errno = 0;
        EXPECT_EQ(c.call(), -1) << c.what;
        EXPECT_EQ(errno, EPERM) << c.what;
    }
    // Giving a file to the mounting user it already belongs to changes nothing and succeeds.
    EXPECT_EQ(::chown(at("f").c_str(), ::getuid(), ::getgid()), 0);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(mountPoint_)) {
        names.push_back(entry.path().filename().string());
    }
    // The iterator leaves out "." and "..", so exactly one name remains, and none of the refused
    // calls has left an entry behind.
    EXPECT_EQ(names, std::vector<std::string>{"f"});
}

TEST_F(FuseMountTest, ListingAskedAgainFromTheStartIsServedFromTheBuffer) {
    drive_.addFolder(L"/big");
    constexpr int kNames = 10000;
    for (int i = 0; i < kNames; ++i) drive_.addFile(L"/big/n" + std::to_wstring(i), "");
    drive_.mountAt(mountPoint_.string());
    DIR* directory = ::opendir(at("big").c_str());
    ASSERT_NE(directory, nullptr);
    // A multiset keeps repeated names, so a listing that returned an entry twice shows up in the
    // size. A set would hide it.
    std::multiset<std::string> names;
    long middle = -1;
    while (const dirent* entry = ::readdir(directory)) {
        names.insert(entry->d_name);
        // The position after the 5000th entry, "." and ".." counted among them. Positions are
        // opaque values: they may be given back to seekdir on this same stream, but not
        // calculated.
        if (names.size() == kNames / 2) middle = ::telldir(directory);
    }
    // Taken once the first pass has reached the end. From here on the count must stand still, as
    // the open folder keeps what it has pulled.
    const auto pulls = drive_.count("OnEnumerateDirectory");
    // Back to an earlier place, then to the start: the same names, and no new pulls.
    ::seekdir(directory, middle);
    int again = 0;
    while (::readdir(directory) != nullptr) ++again;
    ::rewinddir(directory);
    std::multiset<std::string> second;
    while (const dirent* entry = ::readdir(directory)) second.insert(entry->d_name);
    ::closedir(directory);
    EXPECT_EQ(names.size(), kNames + 2u);  // "." and ".." too
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
    EXPECT_EQ(second, names);
    // 10002 entries in all less the 5000 before the saved position leaves 5002, so seeking back
    // neither skips nor repeats an entry.
    EXPECT_EQ(again, static_cast<int>(names.size()) - kNames / 2);
    EXPECT_EQ(drive_.count("OnEnumerateDirectory"), pulls);
}

TEST_F(FuseMountTest, RenameOverAFileNeverLeavesNeither) {
    drive_.addFile(L"/target", "first");
    drive_.mountAt(mountPoint_.string());
    MountFiles mounted(mountPoint_);
    Files& files = mounted;
    std::atomic<bool> done{false};
    std::atomic<int> missing{0};
    std::atomic<int> checks{0};
    std::thread watcher([&] {
        while (!done) {
            // Only ENOENT counts as a gap: it would mean that the old file was removed before the
            // new one had taken its name.
            if (statError(at("target")) == ENOENT) ++missing;
            ++checks;
        }
    });
    for (int round = 0; round < 200; ++round) {
        ASSERT_EQ(files.writeFile("/source", "round " + std::to_string(round)), 0);
        ASSERT_EQ(files.rename("/source", "/target"), 0);
    }
    // Has to come before the join, as the watcher loops until it sees this flag.
    done = true;
    watcher.join();
    // The number of checks goes into the message because it tells how closely the watcher followed
    // the 200 renames.
    EXPECT_EQ(missing.load(), 0) << "in " << checks.load() << " checks";
    std::string data;
    ASSERT_EQ(files.readFile("/target", data), 0);
    EXPECT_EQ(data, "round 199");
    EXPECT_EQ(statError(at("source")), ENOENT);
}

TEST(FuseUnprivileged, MountsRefusesPlainUnmountWhileBusyAndForces) {
    if (geteuid() != 0) GTEST_SKIP() << "runs as root only, to switch to an unprivileged user";
    if (const auto why = fuseUnavailableReason()) GTEST_SKIP() << *why;
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "there is no user \"nobody\"";

    TempDir temp("nimbora-fskit-user");
    // The other user has to pass through this folder to reach both the helper and the mount point.
    std::filesystem::permissions(temp.path(), std::filesystem::perms(0755));
    // A copy the user can run, wherever the build tree lies.
    const auto helper = temp / "helper";
    std::filesystem::copy_file(FSKIT_MOUNT_HELPER, helper);
    std::filesystem::permissions(helper, std::filesystem::perms(0755));
    const auto mountPoint = temp / "mnt";
    std::filesystem::create_directory(mountPoint);
    // An unprivileged user may mount only on a folder he can write to, so the mount point is
    // handed over to him.
    ASSERT_EQ(::chown(mountPoint.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    MountGuard guard(mountPoint);

    // Clearing the groups matters as much as the ids: a supplementary group kept from root could
    // open files that the user himself may not.
    const std::string asUser = "setpriv --reuid=" + std::to_string(nobody->pw_uid) +
                               " --regid=" + std::to_string(nobody->pw_gid) + " --clear-groups ";
    const std::string run = asUser + "'" + helper.string() + "' unprivileged '" + mountPoint.string() + "'";
    struct stat device {};
    ASSERT_EQ(::stat("/dev/fuse", &device), 0);
    std::vector<std::string> argv;
    // Others need both read and write on the device: mode 0666 gives 0006 here and passes, 0660
    // gives 0 and takes the namespace route.
    if ((device.st_mode & 0006) == 0006) {
        argv = {"sh", "-c", "exec " + run};
    } else {
        int probe = 0;
        runCommand("unshare -m --propagation private true 2>&1", probe);
        if (probe != 0)
            GTEST_SKIP() << "/dev/fuse is closed to other users and no mount namespace can be made";
        // /dev/fuse is closed to other users here: give them a node of the same device,
        // in a mount namespace of the test's own.
        const std::string node = (temp / "fuse").string();
        // The node is created, bound over /dev/fuse and then opened once as the other user. If any
        // of these steps fails, the script exits with 77 before the helper starts. The bind mount
        // stays inside the private namespace and goes away with it.
        const std::string script = "mknod -m 666 '" + node + "' c " + std::to_string(major(device.st_rdev)) +
                                   " " + std::to_string(minor(device.st_rdev)) + " && mount --bind '" + node +
                                   "' /dev/fuse && " + asUser +
                                   "sh -c 'exec 3<>/dev/fuse' || exit 77; exec " + run;
        argv = {"unshare", "-m", "--propagation", "private", "sh", "-c", script};
    }
    ChildProcess child(argv);
    std::string output;
    while (const auto line = child.readLine(60s)) output += *line + "\n";
    const auto status = child.wait(30s);
    ASSERT_TRUE(status) << output;
    // The helper itself returns 0, 1 or 2, so 77 can only come from the script's preparation, and
    // the test is skipped instead of failing.
    if (WIFEXITED(*status) && WEXITSTATUS(*status) == 77) {
        GTEST_SKIP()
            << "an unprivileged user cannot open FUSE here, and no private device node could be made";
    }
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << output;
    // The helper prints this line after its last check, so finding it shows that the run went
    // through every step and did not just end early with status 0.
    EXPECT_NE(output.find("forced unmount done"), std::string::npos) << output;
    EXPECT_FALSE(isMountPoint(mountPoint));
}

}  // namespace
}  // namespace nimbora::test
