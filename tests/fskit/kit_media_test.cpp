// The operation mapping through both media: the same requests on a real FUSE
// mount (system calls on the mounted folder) and on the direct media.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/falloc.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "platform/fskit/DirectMedia.h"
#include "platform/fskit/ECBFSError.h"
#include "platform/fskit/KitOperations.h"
#include "tests/fskit/MemoryDrive.h"
#include "tests/support/core/TempDir.h"
#include "tests/support/core/ThreadTestHelpers.h"
#include "tests/support/fuse/FuseTestSupport.h"

namespace nimbora::test {
namespace {

using fskit::MediaKind;

// Runs each test body once per media kind, with files() hiding which one is in use. SetUp does not
// mount: a test adds its files and hooks first and then calls mount(), optionally read-only or
// with a short time-out.
class MediaTest : public ::testing::TestWithParam<MediaKind> {
  protected:
    void SetUp() override {
        // Only the FUSE variant depends on the machine. The direct one runs everywhere, so the
        // mapping is tested even where FUSE is missing.
        if (GetParam() == MediaKind::Fuse) {
            if (const auto why = fuseUnavailableReason()) GTEST_SKIP() << *why;
        }
        mountPoint_ = temp_ / "mnt";
        std::filesystem::create_directory(mountPoint_);
    }

    // The order is fixed: the media kind has to be chosen before mountAt starts the media, and
    // files_ can be made only afterwards, because the direct variant refers to the medium that the
    // mounted drive owns.
    void mount(bool readOnly = false, std::uint32_t timeoutMs = 600000) {
        guard_ = std::make_unique<MountGuard>(mountPoint_);
        drive_.setMediaKind(GetParam());
        drive_.mountAt(mountPoint_.string(), readOnly, timeoutMs);
        if (GetParam() == MediaKind::Fuse) {
            files_ = std::make_unique<MountFiles>(mountPoint_);
        } else {
            files_ = std::make_unique<DirectFiles>(*drive_.directMedia());
        }
    }

    void TearDown() override {
        // Released first, since DirectFiles refers to a medium that belongs to the drive and must
        // not outlive the storage.
        files_.reset();
        if (drive_.storageExists()) drive_.deleteStorage(true);
    }

    // Valid only after mount(). Before that files_ is null.
    Files& files() { return *files_; }

    // Through FUSE the kernel sends a release after close(2) has returned: wait for them.
    static constexpr std::chrono::seconds kCloseLimit{10};
    // Polls instead of comparing once, so that one check serves both media. It returns false if a
    // context is still open after ten seconds, which points to an open without its close.
    bool allClosed() {
        return test::waitUntil([&] { return drive_.openContexts() == 0; }, kCloseLimit);
    }

    // Declared in this order so that the drive goes first, then the guard, then the folder.
    TempDir temp_{"nimbora-fskit"};
    std::filesystem::path mountPoint_;
    std::unique_ptr<MountGuard> guard_;
    MemoryDrive drive_;
    std::unique_ptr<Files> files_;
};

// Becomes the last part of the test's name, as in
// BothMedia/MediaTest.RenameFollowsPosixRules/Fuse, so one medium can be picked with a filter.
std::string mediaName(const ::testing::TestParamInfo<MediaKind>& info) {
    return info.param == MediaKind::Fuse ? "Fuse" : "Direct";
}

// The FUSE media lets the kernel keep attributes for a second; past this it asks again.
constexpr std::chrono::milliseconds kPastAttributeTimeout{1500};

// Joins both fields into one number that can be compared directly: 2 s and 5 ns give 2000000005.
// The cast comes before the multiplication so that it is done in 64 bits.
std::int64_t nanoseconds(const struct timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

// An open file, closed when the test leaves its scope if it has not closed it itself.
class OpenFile {
  public:
    // Does not throw when the open fails. The error is kept, and the test has to check error()
    // before it uses the handle.
    OpenFile(Files& files, const std::string& path, int flags) : files_(files) {
        error_ = files_.open(path, flags, handle_);
    }
    ~OpenFile() {
        // Runs also when a failed ASSERT leaves the test early, so the handle is not left open
        // while TearDown deletes the storage. A handle that was never opened is not closed.
        if (error_ == 0) files_.close(handle_);
    }
    // A copy would close the same handle a second time.
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;

    int error() const { return error_; }
    std::uint64_t handle() const { return handle_; }
    int close() {
        // Set before the close, so the destructor does nothing afterwards even if the close itself
        // reports an error. A handle must not be closed twice, as its number may have been given
        // to another file by then.
        error_ = EBADF;
        return files_.close(handle_);
    }

  private:
    Files& files_;
    std::uint64_t handle_ = 0;
    int error_ = 0;
};

TEST_P(MediaTest, MakesWritesReadsMovesAndRemoves) {
    mount();
    ASSERT_EQ(files().mkdir("/docs"), 0);
    ASSERT_EQ(files().writeFile("/docs/a.txt", "hello, drive"), 0);
    std::string data;
    ASSERT_EQ(files().readFile("/docs/a.txt", data), 0);
    EXPECT_EQ(data, "hello, drive");
    // Looks into the drive itself. Reading back through the medium could be satisfied by a cache
    // and would not prove that the bytes had arrived.
    EXPECT_EQ(drive_.fileData(L"/docs/a.txt"), "hello, drive");

    ASSERT_EQ(files().rename("/docs/a.txt", "/b.txt"), 0);
    struct stat status {};
    EXPECT_EQ(files().stat("/docs/a.txt", status), ENOENT);
    ASSERT_EQ(files().stat("/b.txt", status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    // "hello, drive" is 12 bytes, and the size has to move with the file to its new name.
    EXPECT_EQ(status.st_size, 12);
    EXPECT_EQ(drive_.fileData(L"/b.txt"), "hello, drive");

    ASSERT_EQ(files().writeFile("/docs/keep", "x"), 0);
    // The three refusals differ in their cause: a folder with an entry, a file given to rmdir and
    // a folder given to unlink. None of them may change the tree, as the calls that follow remove
    // the same entries successfully.
    EXPECT_EQ(files().rmdir("/docs"), ENOTEMPTY);
    EXPECT_EQ(files().rmdir("/b.txt"), ENOTDIR);
    EXPECT_EQ(files().unlink("/docs"), EISDIR);
    ASSERT_EQ(files().unlink("/docs/keep"), 0);
    ASSERT_EQ(files().rmdir("/docs"), 0);
    ASSERT_EQ(files().unlink("/b.txt"), 0);
    std::vector<std::string> names;
    ASSERT_EQ(files().list("/", names), 0);
    // An empty result also shows that list() leaves out "." and "..".
    EXPECT_TRUE(names.empty());
    // Every open got its close (through FUSE a release arrives after close(2) has returned).
    EXPECT_TRUE(allClosed());
}

TEST_P(MediaTest, RefusesNamesTheDriveCannotHold) {
    mount();
    // The name holds a single backslash, a separator in the drive's own paths. It is refused
    // before any event is raised, as the count at the end shows.
    EXPECT_EQ(files().writeFile("/a\\b.txt", "x"), EINVAL);
    EXPECT_EQ(files().mkdir("/back\\slash"), EINVAL);
    EXPECT_EQ(files().writeFile("/what?.txt", "x"), EINVAL);  // the handler's 123
    // 256 characters is one more than the 255 a name may have, so this tests the first length that
    // is refused.
    EXPECT_EQ(files().writeFile("/" + std::string(256, 'n'), "x"), ENAMETOOLONG);
    EXPECT_EQ(drive_.count("OnCreateFile"), 1u);  // only the name with "?" reached the handler
}

TEST_P(MediaTest, TreatsNamesCaseInsensitively) {
    mount();
    ASSERT_EQ(files().writeFile("/Readme.TXT", "text"), 0);
    // Two lookups of one file in different spellings. The equal inode numbers below show that they
    // lead to one entry and not to two.
    struct stat first {
    }, second{};
    ASSERT_EQ(files().stat("/Readme.TXT", first), 0);
    ASSERT_EQ(files().stat("/README.txt", second), 0);
    EXPECT_EQ(first.st_ino, second.st_ino);
    // O_EXCL has to see the existing file through the different spelling. Otherwise two files
    // would exist whose names differ only in case.
    EXPECT_EQ(files().writeFile("/readme.txt", "other", O_CREAT | O_EXCL | O_WRONLY), EEXIST);
    std::vector<std::string> names;
    ASSERT_EQ(files().list("/", names), 0);
    // The listing keeps the spelling the file was created with, whatever spellings were used for
    // lookups later.
    EXPECT_EQ(names, std::vector<std::string>{"Readme.TXT"});
}

// One row of the table below: the event that is made to fail, the code its handler raises and the
// errno the caller has to see.
struct HandlerFailure {
    const char* event;
    int windowsCode;
    int expected;
};

TEST_P(MediaTest, HandlerCodesBecomeErrno) {
    mount();
    ASSERT_EQ(files().writeFile("/f", "content"), 0);
    // Several codes share one errno, and a code maps the same way whichever event raises it.
    // Traced for one row: OnWriteFile raises 112 while /f is being written, and writeFile returns
    // ENOSPC.
    const HandlerFailure failures[] = {
        {"OnReadFile", 30, EIO},      {"OnCreateFile", 80, EEXIST}, {"OnOpenFile", 5, EACCES},
        {"OnWriteFile", 112, ENOSPC}, {"OnFlushFile", 29, EIO},     {"OnReadFile", 1359, EIO},
        {"OnOpenFile", 2, ENOENT},    {"OnWriteFile", 24, EINVAL},  {"OnDeleteFile", 145, ENOTEMPTY},
    };
    for (const HandlerFailure& failure : failures) {
        SCOPED_TRACE(std::string(failure.event) + " raising " + std::to_string(failure.windowsCode));
        const std::string event = failure.event;
        if (event == "OnDeleteFile") {
            // Made while no failure is set. The row needs an existing file, so that the error can
            // come only from the handler.
            ASSERT_EQ(files().writeFile("/gone", "x"), 0);
        }
        drive_.fail(failure.event, failure.windowsCode);
        std::string data;
        int result = 0;
        if (event == "OnReadFile") {
            result = files().readFile("/f", data);
        } else if (event == "OnCreateFile") {
            // /new does not exist at this point, so EEXIST can come only from the handler's code
            // 80.
            result = files().writeFile("/new", "x", O_CREAT | O_EXCL | O_WRONLY);
        } else if (event == "OnDeleteFile") {
            result = files().unlink("/gone");
        } else {
            // open, write and the flush at close: one file write covers all three.
            result = files().writeFile("/f", "changed");
        }
        // Cleared before the next row, which may have to open or create files normally, and before
        // the result is judged.
        drive_.clearFailures();
        EXPECT_EQ(result, failure.expected);
    }
    // Covers the failed requests as well: an open file whose read, write or flush failed still has
    // to get its close event.
    EXPECT_TRUE(allClosed());
}

TEST_P(MediaTest, ListsLargeFolderEachNameOnce) {
    // Added straight to the drive before mounting, which spares 10000 create requests and leaves
    // no enumeration events in the count.
    drive_.addFolder(L"/big");
    constexpr int kNames = 10000;
    for (int i = 0; i < kNames; ++i) drive_.addFile(L"/big/name-" + std::to_wstring(i), "");
    mount();
    std::vector<std::string> names;
    ASSERT_EQ(files().list("/big", names), 0);
    ASSERT_EQ(names.size(), static_cast<std::size_t>(kNames));
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), static_cast<std::size_t>(kNames));
    // Each name was pulled from the handler once, "." and ".." included.
    EXPECT_EQ(drive_.count("OnEnumerateDirectory"), kNames + 3u);  // the last pull finds nothing
    // The folder's release can arrive after the listing has returned, so this waits for it like
    // allClosed() does for files.
    EXPECT_TRUE(test::waitUntil([&] { return drive_.count("OnCloseEnumeration") == 1; }, kCloseLimit));
}

// The drive accepts the file before the mount, as the read-only flag applies to requests that come
// through the medium.
TEST_P(MediaTest, ReadOnlyStorageRefusesChanges) {
    drive_.addFile(L"/existing", "kept");
    mount(/*readOnly=*/true);
    std::string data;
    ASSERT_EQ(files().readFile("/existing", data), 0);
    EXPECT_EQ(data, "kept");
    EXPECT_EQ(files().writeFile("/new", "x"), EROFS);
    // Writing to a file that exists is refused as well as creating a new one, although the same
    // file has just been read without trouble.
    EXPECT_EQ(files().writeFile("/existing", "x"), EROFS);
    EXPECT_EQ(files().mkdir("/dir"), EROFS);
    EXPECT_EQ(files().unlink("/existing"), EROFS);
    EXPECT_EQ(files().rename("/existing", "/moved"), EROFS);
    EXPECT_EQ(files().truncate("/existing", 0), EROFS);
    EXPECT_EQ(drive_.fileData(L"/existing"), "kept");
    // Zero shows that the refusal comes from the medium: the handler was not even asked to create
    // /new.
    EXPECT_EQ(drive_.count("OnCreateFile"), 0u);
}

TEST_P(MediaTest, FallocateWithinTheSizeChangesNothing) {
    const std::string content(4096, 'q');
    drive_.addFile(L"/f", content);
    mount();
    ASSERT_EQ(files().fallocate("/f", 0, 0, 100), 0);
    // 4000 + 96 = 4096, exactly the file's size. This is the boundary case, which must still count
    // as lying within the file.
    ASSERT_EQ(files().fallocate("/f", 0, 4000, 96), 0);
    EXPECT_EQ(drive_.count("OnSetAllocationSize"), 0u);
    std::string data;
    ASSERT_EQ(files().readFile("/f", data), 0);
    EXPECT_EQ(data, content);

    // Beyond the size it grows the file, as the allocation event does.
    ASSERT_EQ(files().fallocate("/f", 0, 4096, 904), 0);
    struct stat status {};
    ASSERT_EQ(files().stat("/f", status), 0);
    EXPECT_EQ(status.st_size, 5000);
    // The allocation event grows the file, so a request to reserve space without changing the size
    // cannot be expressed by it and is refused, as is punching a hole.
    EXPECT_EQ(files().fallocate("/f", FALLOC_FL_KEEP_SIZE, 0, 10000), EOPNOTSUPP);
    EXPECT_EQ(files().fallocate("/f", FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 10), EOPNOTSUPP);
}

TEST_P(MediaTest, RenameFollowsPosixRules) {
    mount();
    ASSERT_EQ(files().mkdir("/dir"), 0);
    ASSERT_EQ(files().mkdir("/full"), 0);
    ASSERT_EQ(files().writeFile("/full/x", "x"), 0);
    ASSERT_EQ(files().mkdir("/empty"), 0);
    ASSERT_EQ(files().writeFile("/a", "a"), 0);
    ASSERT_EQ(files().writeFile("/b", "b"), 0);

    // The refused renames come first and must change nothing, because the successful ones below
    // use the same entries: /a, /b and /dir all have to be still in place.
    EXPECT_EQ(files().rename("/a", "/b", RENAME_NOREPLACE), EEXIST);
    EXPECT_EQ(files().rename("/a", "/b", RENAME_EXCHANGE), EINVAL);
    EXPECT_EQ(files().rename("/a", "/dir"), EISDIR);
    EXPECT_EQ(files().rename("/dir", "/a"), ENOTDIR);
    EXPECT_EQ(files().rename("/dir", "/full"), ENOTEMPTY);
    // A folder moved into itself would be cut off from the root, so this is refused even though
    // /dir/inside does not exist.
    EXPECT_EQ(files().rename("/dir", "/dir/inside"), EINVAL);
    EXPECT_EQ(files().rename("/missing", "/c"), ENOENT);
    ASSERT_EQ(files().rename("/dir", "/empty"), 0);  // an empty folder is replaced

    // A file over an existing one replaces it.
    ASSERT_EQ(files().rename("/a", "/b"), 0);
    std::string data;
    ASSERT_EQ(files().readFile("/b", data), 0);
    EXPECT_EQ(data, "a");
    std::vector<std::string> names;
    ASSERT_EQ(files().list("/", names), 0);
    // Compared as sets because the order of a listing is not part of the rule. /dir has taken the
    // name /empty and /a the name /b, which leaves three entries.
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
              (std::set<std::string>{"b", "empty", "full"}));
}

TEST_P(MediaTest, CaseOnlyRenameKeepsTheFile) {
    drive_.addFile(L"/Notes.txt", "n");
    mount();
    ASSERT_EQ(files().rename("/Notes.txt", "/notes.TXT"), 0);
    std::vector<std::string> names;
    ASSERT_EQ(files().list("/", names), 0);
    // The kernel answers a rename between two spellings of one file itself, without a request:
    // only the direct medium reaches the handler, which takes the new spelling.
    EXPECT_THAT(names, ::testing::ElementsAre(GetParam() == MediaKind::Direct ? "notes.TXT" : "Notes.txt"));
    EXPECT_EQ(drive_.count("OnRenameOrMoveFile"), GetParam() == MediaKind::Direct ? 1U : 0U);
    std::string data;
    // A third spelling, used neither at creation nor in the rename, so the content is found
    // whichever of the two names the drive kept.
    ASSERT_EQ(files().readFile("/NOTES.txt", data), 0);
    EXPECT_EQ(data, "n");
}

TEST_P(MediaTest, SizeModeAndTimesReachTheHandler) {
    drive_.addFile(L"/f", "0123456789");
    mount();
    ASSERT_EQ(files().truncate("/f", 4), 0);
    // The size drops from 10 to 4, and the drive keeps the first four bytes.
    EXPECT_EQ(drive_.fileData(L"/f"), "0123");
    ASSERT_EQ(files().chmod("/f", 0444), 0);
    struct stat status {};
    ASSERT_EQ(files().stat("/f", status), 0);
    // The mask removes the file type bits, which st_mode carries along with the permissions.
    EXPECT_EQ(status.st_mode & 0777, 0444u);
    // Set back to check the other direction too: write permission must be restorable, not only
    // removable.
    ASSERT_EQ(files().chmod("/f", 0644), 0);
    ASSERT_EQ(files().stat("/f", status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0644u);
    // Each change opened the file for itself and closed it again.
    EXPECT_TRUE(allClosed());
    // The two counts can be compared only after the wait above, as a release still on its way
    // through FUSE would leave the close count one short.
    EXPECT_EQ(drive_.count("OnOpenFile"), drive_.count("OnCloseFile"));
}

TEST_P(MediaTest, OpenFileThatLostItsNameShowsItsOwnSizeAndBytes) {
    mount();
    // 17 bytes, a length unlike the 3 bytes of "new", so the size alone tells which of the two
    // files answered.
    const std::string own = "seventeen bytes!!";
    const struct {
        const char* what;
        int flags;         // of the open
        bool writes;       // the bytes are written through the open file, else they are there before
        bool renamedOver;  // another file takes the name, else the name is unlinked
    } cases[] = {
        {"opened for reading, unlinked", O_RDONLY, false, false},
        {"written, unlinked", O_CREAT | O_RDWR, true, false},
        {"written, another file renamed over it", O_CREAT | O_RDWR, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.writes) {
            // The read-only case opens without O_CREAT, so its file has to exist beforehand. The
            // other two create theirs by opening it.
            ASSERT_EQ(files().writeFile("/a", own), 0);
        }
        if (c.renamedOver) {
            ASSERT_EQ(files().writeFile("/b", "new"), 0);
        }
        OpenFile file(files(), "/a", c.flags);
        ASSERT_EQ(file.error(), 0);
        if (c.writes) {
            ASSERT_EQ(files().pwrite(file.handle(), 0, own), 0);
        }
        // From here on the name /a is gone or belongs to another file, while the handle has to
        // keep referring to the file it was opened on.
        ASSERT_EQ(c.renamedOver ? files().rename("/b", "/a") : files().unlink("/a"), 0);

        // The first pass may be answered from attributes the kernel still holds. The second, after
        // 1.5 seconds, makes it ask the kit again, which is where a lookup by name would find the
        // wrong file or none.
        for (const bool expired : {false, true}) {
            SCOPED_TRACE(expired ? "once the cached attributes expired" : "at once");
            if (expired && GetParam() == MediaKind::Fuse) std::this_thread::sleep_for(kPastAttributeTimeout);
            struct stat status {};
            ASSERT_EQ(files().fstat(file.handle(), status), 0);
            EXPECT_EQ(status.st_size, 17);
            // No name is left, so the link count is 0, also where another file now sits under the
            // old name.
            EXPECT_EQ(status.st_nlink, 0u);
            std::string data;
            // Asks for 64 bytes although the file has 17, so that extra bytes would show up as
            // well as missing ones.
            ASSERT_EQ(files().pread(file.handle(), 0, 64, data), 0);
            EXPECT_EQ(data, own);
        }
        if (GetParam() == MediaKind::Fuse) {
            // Opened again through its descriptor: the kit has no name to open it by, and never
            // opens the file that took the name instead.
            const std::string again = "/proc/self/fd/" + std::to_string(file.handle());
            ScopedFd reopened(::open(again.c_str(), O_RDONLY | O_CLOEXEC));
            EXPECT_EQ(reopened.get(), -1);
            EXPECT_EQ(errno, ESTALE);
        }
        if (c.writes) {
            // A size change through the handle is its own file's.
            ASSERT_EQ(files().ftruncate(file.handle(), 9), 0);
            struct stat status {};
            ASSERT_EQ(files().fstat(file.handle(), status), 0);
            EXPECT_EQ(status.st_size, 9);
            std::string data;
            ASSERT_EQ(files().pread(file.handle(), 0, 64, data), 0);
            EXPECT_EQ(data, "seventeen");
        }
        // Closed here and not by the destructor, so that its result is checked and the look at the
        // name below happens after the last handle has gone.
        EXPECT_EQ(file.close(), 0);

        struct stat status {};
        if (c.renamedOver) {
            std::string data;
            ASSERT_EQ(files().readFile("/a", data), 0);
            // Neither the write nor the size change made through the old handle may have touched
            // the file that took over the name.
            EXPECT_EQ(data, "new");
            ASSERT_EQ(files().unlink("/a"), 0);
        } else {
            EXPECT_EQ(files().stat("/a", status), ENOENT);
        }
    }
    EXPECT_TRUE(allClosed());
}

TEST_P(MediaTest, EachChangeAdvancesTheChangeTime) {
    drive_.addFile(L"/f", "0123456789");
    mount();
    // The lambdas capture this by reference. The rename swaps it to "/g" while passing the old
    // value on, so the stat after it already asks for the new name.
    std::string name = "/f";
    const struct {
        const char* what;
        std::function<int()> change;
    } changes[] = {
        {"chmod", [&] { return files().chmod(name, 0444); }},
        {"truncate", [&] { return files().truncate(name, 4); }},
        {"write", [&] { return files().writeFile(name, "xy", O_WRONLY); }},
        {"rename", [&] { return files().rename(std::exchange(name, "/g"), "/g"); }},
    };
    struct stat before {};
    ASSERT_EQ(files().stat(name, before), 0);
    for (const auto& c : changes) {
        SCOPED_TRACE(c.what);
        // The clock moves on visibly between two changes.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(c.change(), 0);
        struct stat after {};
        ASSERT_EQ(files().stat(name, after), 0);
        // Strictly greater: an equal time would mean that the change was not recorded, as 20 ms
        // lie between two changes.
        EXPECT_GT(nanoseconds(after.st_ctim), nanoseconds(before.st_ctim));
        // Each change is measured against the one before it and not against the start, so one that
        // leaves the time alone cannot hide behind an earlier one.
        before = after;
    }
    // "0123456789" is cut to "0123", and the write has no O_TRUNC, so "xy" replaces only the first
    // two bytes.
    EXPECT_EQ(drive_.fileData(L"/g"), "xy23");
}

// A folder changes when an entry is created, removed or renamed in it (both folders of a move).
TEST_P(MediaTest, AnEntryMadeRemovedOrRenamedAdvancesItsFoldersChangeTime) {
    drive_.addFolder(L"/d");
    drive_.addFolder(L"/e");
    mount();
    // The rows build on each other and must stay in this order: the file created first is renamed,
    // moved and then unlinked, and the folder made in the second row is removed in the last.
    const struct {
        const char* what;
        std::function<int()> change;
        std::vector<const char*> folders;
    } changes[] = {
        {"create", [&] { return files().writeFile("/d/f", "x", O_WRONLY | O_CREAT); }, {"/d"}},
        {"mkdir", [&] { return files().mkdir("/d/sub"); }, {"/d"}},
        {"rename", [&] { return files().rename("/d/f", "/d/g"); }, {"/d"}},
        {"move", [&] { return files().rename("/d/g", "/e/g"); }, {"/d", "/e"}},
        {"unlink", [&] { return files().unlink("/e/g"); }, {"/e"}},
        {"rmdir", [&] { return files().rmdir("/d/sub"); }, {"/d"}},
    };
    for (const auto& c : changes) {
        SCOPED_TRACE(c.what);
        // One entry for each folder of the row, because a move has to advance the time of the
        // folder it leaves and of the one it enters.
        std::vector<struct stat> before(c.folders.size());
        for (std::size_t i = 0; i < c.folders.size(); ++i)
            ASSERT_EQ(files().stat(c.folders[i], before[i]), 0);
        // The clock moves on visibly between two changes.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(c.change(), 0);
        for (std::size_t i = 0; i < c.folders.size(); ++i) {
            SCOPED_TRACE(c.folders[i]);
            struct stat after {};
            ASSERT_EQ(files().stat(c.folders[i], after), 0);
            EXPECT_GT(nanoseconds(after.st_ctim), nanoseconds(before[i].st_ctim));
        }
    }
}

TEST_P(MediaTest, ChangeTimeTheHandlerReportsIsShownAsItIs) {
    drive_.addFile(L"/f", "x");
    const struct timespec reported { 978307200, 500 };  // 2001-01-01, as the handler keeps it
    // 500 ns is a whole number of the 100 ns units in which Windows file times count, so it
    // survives the conversion both ways and can be compared exactly.
    drive_.reportChangeTime(L"/f", fskit::fileTimeFromPosix(reported));
    mount();
    // A change like this one advances the change time of a file whose handler reports none. Here
    // the reported value has to win, even though it lies far in the past.
    ASSERT_EQ(files().chmod("/f", 0444), 0);
    struct stat status {};
    ASSERT_EQ(files().stat("/f", status), 0);
    EXPECT_EQ(status.st_ctim.tv_sec, reported.tv_sec);
    EXPECT_EQ(status.st_ctim.tv_nsec, reported.tv_nsec);
}

TEST_P(MediaTest, WatchdogLogsRequestsPastTheTimeOut) {
    drive_.addFile(L"/slow", "data");
    std::mutex gateMutex;
    std::condition_variable gate;
    // Guarded by gateMutex. The hook reads it on the thread that serves the request and the test
    // sets it.
    bool open = false;
    drive_.setEventHook([&](const std::string& event, const std::wstring&) {
        if (event != "OnReadFile") return;
        std::unique_lock lock(gateMutex);
        // The limit keeps the read from hanging for good if the gate is never opened. At 20
        // seconds it is longer than the 15 the test waits for the watchdog, so the request is
        // still pending all that time.
        gate.wait_for(lock, std::chrono::seconds(20), [&] { return open; });
    });
    // The hook is set before the mount, so it is in place for the first request. At 100 ms the
    // blocked read soon counts as slow.
    mount(false, /*timeoutMs=*/100);
    // Needs a thread of its own, because the read does not return until this one has opened the
    // gate.
    std::thread reader([&] {
        std::string data;
        EXPECT_EQ(files().readFile("/slow", data), 0);
        EXPECT_EQ(data, "data");
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (drive_.slowRequestCount() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // EXPECT and not ASSERT: the test has to go on, open the gate and join the reader even if
    // nothing was logged.
    EXPECT_GE(drive_.slowRequestCount(), 1u);
    {
        // Changing the flag under the mutex keeps the hook from missing the wake-up between its
        // check of the flag and its wait.
        std::lock_guard lock(gateMutex);
        open = true;
    }
    gate.notify_all();
    // The reader also checks that the slow read succeeded with its data, so being logged does not
    // abort a request.
    reader.join();
}

INSTANTIATE_TEST_SUITE_P(BothMedia, MediaTest, ::testing::Values(MediaKind::Fuse, MediaKind::Direct),
                         mediaName);

}  // namespace
}  // namespace nimbora::test
