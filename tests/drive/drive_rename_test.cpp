/*
 * Checks deletes, renames and moves in a drive at two levels. The first fixture calls the drive's
 * handlers, or the kit's direct media, on a small tree held in memory, then reads the tree, the
 * recorded changes and deletions and the queued file-manager refreshes. The second makes real
 * system calls on a FUSE mount and compares what stat, readdir and read show with the same tree
 * object. Tests fetch an entry's pointer before the change, since afterwards its old name may find
 * nothing. The refresh queue outlives a single test, so both fixtures drain it.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/drive/WinCBFS.h"
#include "core/runtime/CoreThreadGroups.h"
#include "core/runtime/TimeUtils.h"
#include "core/vfs/VirtualFilesystem.h"
#include "platform/fskit/DirectMedia.h"
#include "platform/fskit/ECBFSError.h"
#include "tests/drive/DriveTestFixture.h"
#include "tests/support/core/TempDir.h"
#include "tests/support/drive/DriveTestSupport.h"
#include "tests/support/drive/SampleTree.h"

namespace nimbora {
namespace {

// The delete and rename handlers called as the kit calls them, on a tree of entries made here:
// "/a.txt", "/b.txt", "/Photos" holding "a.jpg", and the empty folder "/Empty".
class RenameHandlerTest : public ::testing::Test {
  protected:
    // Starts from empty queues, because the tests compare the whole list of refreshes. The photo
    // is added before the entry of its folder, so createEntry must accept a path whose parent
    // comes later.
    void SetUp() override {
        test::drainFolderQueues();
        for (const char* path : {"/a.txt", "/b.txt", "/Photos/a.jpg"}) add(path, kFileEntry);
        for (const char* path : {"/Photos", "/Empty"}) add(path, kDirectoryEntry);
        drive_ = std::make_unique<WinCBFS>("Renames", (home_ / "Renames").string(), folder_);
        // The media kind is set before mountDrive, and the tests that use directMedia()
        // dereference it without a check.
        drive_->setMediaKind(fskit::MediaKind::Direct);
        drive_->mountDrive(false);
    }
    // The drive goes first, so that anything it queues while it closes is drained too and cannot
    // reach the next test.
    void TearDown() override {
        drive_.reset();
        test::drainFolderQueues();
    }

    // Adds one entry and returns the pointer the tree is expected to hand out again. For a folder,
    // getDirectoryEntries is called only for its effect, as the result is dropped. The ctime is
    // set after createEntry, so nothing done there can overwrite it.
    VFSEntryPtr add(const std::string& path, char type) {
        auto entry = std::make_shared<VFSEntry>();
        entry->type = type;
        if (type == kDirectoryEntry) folder_->getDirectoryEntries(path);
        folder_->createEntry(path, 0644, entry);
        entry->ctime = 1000;  // long past: a stamp shows
        return entry;
    }

    // The Windows code the call raised, or 0.
    template <class Call>
    static int codeOf(Call&& call) {
        // Only the kit's own error becomes a code. Any other exception passes through and fails
        // the test, instead of being taken for a refusal.
        try {
            call();
        } catch (const fskit::ECBFSError& error) {
            return error.code();
        }
        return 0;
    }
    // Each call makes a file object of its own, so no state of an earlier request carries over.
    int remove(const std::wstring& path) {
        fskit::KitFileObject file(path, 0);
        return codeOf([&] { drive_->DeleteFileEvent(file); });
    }
    int rename(const std::wstring& from, const std::wstring& to) {
        fskit::KitFileObject file(from, 0);
        return codeOf([&] { drive_->RenameOrMoveFileEvent(file, to); });
    }

    // Looks the entry up by uuid, not by path, so it still works once the entry has left the tree.
    // The caller's pointer keeps the entry alive for that.
    bool deletionRecorded(const VFSEntryPtr& entry) {
        return folder_->uuidSync().copyDeleteList().count(entry->uuid) != 0;
    }
    bool changeRecorded(const VFSEntryPtr& entry) {
        return folder_->uuidSync().copyPendingUuids().count(entry->uuid) != 0;
    }
    // The file-manager refreshes queued so far, in order, relative to the mount point.
    std::vector<std::string> refreshes() const {
        // Reading empties the queue although the method is const: a second call returns only what
        // was queued since. With the mount point "/m/Renames", the item "/m/Renames/a.txt" becomes
        // "/a.txt"; a path that does not begin with the mount point is marked, so it cannot match
        // an expected one.
        const std::string mount = folder_->mountPoint();
        std::vector<std::string> paths;
        const auto queue = OSUpdateThread_ThreadGroup::queue();
        while (queue->size() > 0) {
            OSUpdateThread_ThreadGroup::Queue::Item item;
            // Without this way out, a pop that fails while the size stays above zero would keep
            // the loop running for good.
            if (!queue->pop(item, true)) break;
            const std::string path = item->string();
            paths.push_back(path.rfind(mount, 0) == 0 ? path.substr(mount.size()) : "outside: " + path);
        }
        return paths;
    }

    test::TempDir home_{"drive-rename-home"};
    std::shared_ptr<VirtualFilesystem> folder_ = std::make_shared<VirtualFilesystem>();
    // Declared last and so destroyed first, before the folder and the temporary directory it was
    // built with.
    std::unique_ptr<WinCBFS> drive_;
};

// The cases run one after another on the same tree, and the state is checked once at the end, so a
// change made by any of them shows.
TEST_F(RenameHandlerTest, RefusalsNameTheirCauseAndChangeNothing) {
    const VFSEntryPtr a = folder_->getEntry("/a.txt");
    const VFSEntryPtr photo = folder_->getEntry("/Photos/a.jpg");
    struct Case {
        const char* what;
        bool move;
        std::wstring path, to;
        int code;
    };
    // The deletes leave the target empty, because remove() takes only the path. The direct media
    // answers the same removal of a filled folder with ENOTEMPTY where the handler raises 145.
    const Case cases[] = {
        {"move into a missing folder", true, L"/a.txt", L"/Missing/a.txt", fskit::kErrorFileNotFound},
        {"move of a missing entry", true, L"/none.txt", L"/c.txt", fskit::kErrorFileNotFound},
        {"delete of a folder holding a file", false, L"/Photos", L"", 145},
        {"delete of a missing entry", false, L"/none.txt", L"", fskit::kErrorFileNotFound},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.move ? rename(c.path, c.to) : remove(c.path), c.code) << c.what;
    }
    // Pointers are compared, so an entry that was removed and made again under the same name would
    // not pass.
    EXPECT_EQ(folder_->getEntry("/a.txt"), a);
    EXPECT_EQ(folder_->getEntry("/Photos/a.jpg"), photo);
    EXPECT_EQ(folder_->getEntry("/Missing/a.txt"), nullptr);
    // A refused move must not stamp the entry either: the value is still the one add() gave it.
    EXPECT_EQ(a->ctime, 1000);
    EXPECT_TRUE(folder_->uuidSync().copyDeleteList().empty());
    EXPECT_TRUE(refreshes().empty());
}

TEST_F(RenameHandlerTest, AMoveOverAFileReplacesItAndRecordsItsDeletion) {
    const VFSEntryPtr a = folder_->getEntry("/a.txt");
    const VFSEntryPtr b = folder_->getEntry("/b.txt");
    // Whole seconds, the unit of ctime. The division rounds down, so a rename within the same
    // second still passes the "not earlier" check below.
    const std::int64_t before = currentTimeMillis(false) / 1000;

    ASSERT_EQ(rename(L"/a.txt", L"/b.txt"), 0);
    EXPECT_EQ(folder_->getEntry("/a.txt"), nullptr);
    EXPECT_EQ(folder_->getEntry("/b.txt"), a);
    EXPECT_EQ(folder_->getDirectoryEntries("/").size(), 3u);  // b.txt, Photos, Empty
    // The replaced file counts as deleted and the moved one as changed. If the two were mixed up,
    // the deletion would be recorded for the file that still exists.
    EXPECT_TRUE(deletionRecorded(b));
    EXPECT_FALSE(deletionRecorded(a));
    EXPECT_TRUE(changeRecorded(a));
    EXPECT_GE(a->ctime, before);
    // One refresh for the old place, then one for the new. The replaced file adds none of its own,
    // as its place is already the second.
    EXPECT_EQ(refreshes(), (std::vector<std::string>{"/a.txt", "/b.txt"}));
}

TEST_F(RenameHandlerTest, AMoveIntoAnotherFolderTakesTheEntryAlong) {
    const VFSEntryPtr photos = folder_->getEntry("/Photos");
    const VFSEntryPtr photo = folder_->getEntry("/Photos/a.jpg");

    // The target gives a new parent and a new name at once, so both the name and the parent's uuid
    // must follow.
    ASSERT_EQ(rename(L"/Photos", L"/Empty/Pictures"), 0);
    EXPECT_EQ(folder_->getEntry("/Empty/Pictures"), photos);
    // The photo is reached through the new path as the same object: moving a folder neither copies
    // nor recreates what it holds.
    EXPECT_EQ(folder_->getEntry("/Empty/Pictures/a.jpg"), photo);
    EXPECT_EQ(folder_->getEntry("/Photos/a.jpg"), nullptr);
    EXPECT_EQ(photos->name, "Pictures");
    EXPECT_EQ(photos->parentUUID, folder_->getEntry("/Empty")->uuid);
    EXPECT_NE(photos->ctime, 1000);
    EXPECT_EQ(photo->ctime, 1000);  // what lies below is not changed by the move
    EXPECT_EQ(refreshes(), (std::vector<std::string>{"/Photos", "/Empty/Pictures"}));
}

// Through a FUSE mount the kernel takes two spellings of one name for one file and answers such a
// rename itself; the kit's direct media passes it on as any other.
TEST_F(RenameHandlerTest, ACaseOnlyRenameKeepsTheEntryAndRecordsNoDeletion) {
    fskit::DirectMedia& media = *drive_->directMedia();
    const VFSEntryPtr photo = folder_->getEntry("/Photos/a.jpg");
    // Taken before the rename, to compare with the inode number that the new spelling reports.
    const std::uint64_t fileId = photo->fileId();

    ASSERT_EQ(media.rename("/Photos/a.jpg", "/Photos/A.jpg"), 0);
    std::vector<std::string> names;
    ASSERT_EQ(media.list("/Photos", names), 0);
    std::erase_if(names, [](const std::string& name) { return name == "." || name == ".."; });
    // Exactly one name may remain. A leftover old spelling or a second entry would both show here.
    EXPECT_EQ(names, std::vector<std::string>{"A.jpg"});
    struct stat renamed {};
    ASSERT_EQ(media.stat("/Photos/A.jpg", renamed), 0);
    EXPECT_EQ(renamed.st_ino, fileId);
    EXPECT_EQ(folder_->getEntry("/Photos/A.jpg"), photo);
    EXPECT_EQ(photo->name, "A.jpg");
    EXPECT_TRUE(changeRecorded(photo));
    // Where names are found without regard to case, the target of such a rename is the file
    // itself. Treating it as a file to replace would record the deletion of the very file being
    // renamed.
    EXPECT_TRUE(folder_->uuidSync().copyDeleteList().empty());
    EXPECT_NE(photo->ctime, 1000);
}

TEST_F(RenameHandlerTest, DeletesRecordTheRemovalAndRefreshThePlace) {
    const VFSEntryPtr b = folder_->getEntry("/b.txt");
    const VFSEntryPtr empty = folder_->getEntry("/Empty");
    // Starts as false, so only the handler can turn it to true.
    bool allowed = false;
    fskit::KitFileObject file(L"/b.txt", 0);
    drive_->CanFileBeDeletedEvent(file, allowed);
    EXPECT_TRUE(allowed);

    EXPECT_EQ(remove(L"/b.txt"), 0);
    // The empty folder goes through the same handler as the file, and both leave a recorded
    // deletion and one refresh.
    EXPECT_EQ(remove(L"/Empty"), 0);
    EXPECT_EQ(folder_->getEntry("/b.txt"), nullptr);
    EXPECT_EQ(folder_->getEntry("/Empty"), nullptr);
    EXPECT_TRUE(deletionRecorded(b));
    EXPECT_TRUE(deletionRecorded(empty));
    EXPECT_EQ(refreshes(), (std::vector<std::string>{"/b.txt", "/Empty"}));
}

// A file that lost its name (the kit's detached file object) is never looked up by its empty name:
// nothing at "/" or elsewhere goes.
TEST_F(RenameHandlerTest, ADetachedFileIsNotLookedUpByName) {
    fskit::KitFileObject detached(L"", 7);
    EXPECT_EQ(codeOf([&] { drive_->DeleteFileEvent(detached); }), 0);
    EXPECT_EQ(codeOf([&] { drive_->RenameOrMoveFileEvent(detached, L"/c.txt"); }), 0);
    // The four entries of the root are still there: a.txt, b.txt, Photos and Empty.
    EXPECT_EQ(folder_->getDirectoryEntries("/").size(), 4u);
    EXPECT_EQ(folder_->getEntry("/c.txt"), nullptr);
    EXPECT_TRUE(refreshes().empty());
}

// The same requests as the kernel makes them, through the kit's direct media: each answer is the
// errno the system call gives.
TEST_F(RenameHandlerTest, TheKitAnswersWithTheSystemsErrors) {
    fskit::DirectMedia& media = *drive_->directMedia();
    const std::uint64_t fileIdOfA = folder_->getEntry("/a.txt")->fileId();
    // The requests are kept as functions so that they run in the loop, in table order, and not
    // while the table is built.
    struct Step {
        const char* what;
        std::function<int()> request;
        int error;
    };
    // The order matters: a.txt is gone only after the move, and /Photos can be removed only after
    // its file was unlinked. The media returns the error number itself, not -1 with errno.
    const Step steps[] = {
        {"move into a missing folder", [&] { return media.rename("/a.txt", "/Missing/a.txt"); }, ENOENT},
        {"rmdir of a folder holding a file", [&] { return media.rmdir("/Photos"); }, ENOTEMPTY},
        {"move over a file", [&] { return media.rename("/a.txt", "/b.txt"); }, 0},
        {"the old name is gone",
         [&] {
             struct stat st {};
             return media.stat("/a.txt", st);
         },
         ENOENT},
        {"unlink of the folder's file", [&] { return media.unlink("/Photos/a.jpg"); }, 0},
        {"rmdir of the emptied folder", [&] { return media.rmdir("/Photos"); }, 0},
    };
    for (const Step& step : steps) EXPECT_EQ(step.request(), step.error) << step.what;
    struct stat moved {};
    ASSERT_EQ(media.stat("/b.txt", moved), 0);
    // The inode number shows that b.txt is now the moved file, not the old one with new content.
    EXPECT_EQ(moved.st_ino, fileIdOfA);
}

// A folder built from a local tree through the local service, mounted with real FUSE.
class RenameMountTest : public test::DriveTest {
  protected:
    // The base may skip or fail, and then there is nothing to mount. The files are written before
    // folder() builds from them, so that the mounted tree holds them.
    void SetUp() override {
        test::DriveTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // Two blocks each, with content of their own.
        for (const char* name : {"a.txt", "b.txt", "Photos/a.jpg"})
            test::writeFile(tree_ / name, content(name));
        tree = folder("Renamed");
        mount = std::make_unique<test::DriveMount>(tree, (home_ / "Renamed").string());
        ASSERT_TRUE(mount->waitMounted());
        root = mount->path();
    }
    // After a skipped set-up the mount is still null, and reset() on it does nothing.
    void TearDown() override {
        mount.reset();
        test::drainFolderQueues();
    }

    // The name goes into the content and a.txt has a size of its own, 716801 bytes against 614400
    // for the others, so a test can tell which file stands behind a name.
    static std::string content(const std::string& name) {
        return test::sampleContent(name, name == "a.txt" ? 700 * 1024 + 1 : 600 * 1024);
    }
    // ASSERT cannot be used in a function that returns a value, so a failed stat is reported and a
    // zeroed struct is returned.
    static struct stat statOf(const std::filesystem::path& path) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << path << ": " << std::strerror(errno);
        return st;
    }
    // The system call is written as the argument, so errno is read directly after it, with no
    // other call between to change it.
    static int errorOf(int result) { return result == 0 ? 0 : errno; }
    static std::set<std::string> namesIn(const std::filesystem::path& dir) {
        std::set<std::string> names;
        for (const auto& item : std::filesystem::directory_iterator(dir))
            names.insert(item.path().filename());
        names.erase("desktop.ini");  // the folder icon's file, which the drive writes at the mount
        return names;
    }
    // Waits (at most 10 s) until the clock has left the second of `st`'s ctime.
    static void leaveSecondOf(const struct stat& st) {
        // Later checks compare whole seconds: a change within the same second would leave ctime
        // equal. For a ctime of 1000 the loop ends once the clock reads 1001. If the limit runs
        // out it returns silently, and the comparison that follows decides.
        for (int i = 0; i < 200 && std::time(nullptr) <= st.st_ctime; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    // Declared before the mount, so the tree is destroyed after it. Tests look into it directly to
    // compare entries with what the kernel reports.
    std::shared_ptr<VirtualFilesystem> tree;
    std::unique_ptr<test::DriveMount> mount;
    std::filesystem::path root;
};

TEST_F(RenameMountTest, RefusalsAndAMoveOverAFile) {
    const VFSEntryPtr a = tree->getEntry("/a.txt");
    const VFSEntryPtr b = tree->getEntry("/b.txt");
    EXPECT_EQ(errorOf(::rename((root / "a.txt").c_str(), (root / "Missing" / "a.txt").c_str())), ENOENT);
    EXPECT_EQ(errorOf(::rmdir((root / "Photos").c_str())), ENOTEMPTY);

    const struct stat before = statOf(root / "a.txt");
    EXPECT_EQ(before.st_ino, a->fileId());
    // Needed for the strict ctime comparison after the rename.
    leaveSecondOf(before);
    ASSERT_EQ(errorOf(::rename((root / "a.txt").c_str(), (root / "b.txt").c_str())), 0);
    const struct stat after = statOf(root / "b.txt");
    EXPECT_EQ(after.st_ino, a->fileId());
    // The size of a.txt, which b.txt never had, confirms which file survived.
    EXPECT_EQ(after.st_size, 700 * 1024 + 1);
    EXPECT_GT(after.st_ctime, before.st_ctime);
    EXPECT_EQ(namesIn(root), (std::set<std::string>{"Photos", "b.txt", "notes.txt"}));
    EXPECT_EQ(tree->uuidSync().copyDeleteList().count(b->uuid), 1u);
    EXPECT_EQ(tree->uuidSync().copyDeleteList().count(a->uuid), 0u);
}

// The kernel answers a rename between two spellings of one file itself (the name keeps its
// spelling): nothing is lost, nothing recorded as deleted.
TEST_F(RenameMountTest, ACaseOnlyRenameLosesNothing) {
    const VFSEntryPtr photo = tree->getEntry("/Photos/a.jpg");
    const struct stat before = statOf(root / "Photos" / "a.jpg");
    ASSERT_EQ(errorOf(::rename((root / "Photos" / "a.jpg").c_str(), (root / "Photos" / "A.jpg").c_str())), 0);

    // Only the count is checked, a.jpg and beach.jpg, because the spelling is left to the kernel.
    EXPECT_EQ(namesIn(root / "Photos").size(), 2u);
    const struct stat after = statOf(root / "Photos" / "A.jpg");
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_ino, photo->fileId());
    EXPECT_EQ(test::readFile(root / "Photos" / "A.jpg"), content("Photos/a.jpg"));
    // The new spelling finds the same entry in the tree even if the name there was never changed.
    EXPECT_EQ(tree->getEntry("/Photos/A.jpg"), photo);
    EXPECT_TRUE(tree->uuidSync().copyDeleteList().empty());
}

// Names with a character that files may not carry are refused wherever a name is given; ":" is
// allowed. A name is found in any case, and keeps the spelling it has.
TEST_F(RenameMountTest, NamesAreCheckedAndFoundWithoutCase) {
    const auto create = [&](const std::string& name) {
        // O_EXCL makes a name that already exists an error, so a result of 0 means a file was
        // really created.
        const int fd = ::open((root / name).c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
        if (fd < 0) return errno;
        return ::close(fd) == 0 ? 0 : errno;
    };
    const auto move = [&](const std::string& from, const std::string& to) {
        return errorOf(::rename((root / from).c_str(), (root / to).c_str()));
    };
    struct Case {
        const char* what;
        std::function<int()> request;
        int error;
    };
    // The refused renames come before the one that succeeds, since all of them need a.txt to be
    // there still.
    const Case cases[] = {
        {"create with '?'", [&] { return create("b?.txt"); }, EINVAL},
        {"create with a control character", [&] { return create("c\x01.txt"); }, EINVAL},
        {"create with ':'", [&] { return create("a:b"); }, 0},
        {"rename to a name with '?'", [&] { return move("a.txt", "b?.txt"); }, EINVAL},
        {"rename to a name with a control character", [&] { return move("a.txt", "d\x1f.txt"); }, EINVAL},
        {"rename to a name with ':'", [&] { return move("a.txt", "a:c"); }, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(c.request(), c.error) << c.what;
    // Only the two names with ":" are new, and a.txt has become "a:c". A refused name that left a
    // file behind would show here.
    EXPECT_EQ(namesIn(root), (std::set<std::string>{"Photos", "a:b", "a:c", "b.txt", "notes.txt"}));

    // Both the folder and the file are spelled differently from the tree, so each part of the path
    // has to be found without case.
    const int fd = ::open((root / "PHOTOS" / "A.JPG").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    struct stat opened {};
    EXPECT_EQ(::fstat(fd, &opened), 0);
    ::close(fd);
    EXPECT_EQ(opened.st_ino, tree->getEntry("/Photos/a.jpg")->fileId());
    EXPECT_EQ(namesIn(root / "Photos"), (std::set<std::string>{"a.jpg", "beach.jpg"}));
}

// A descriptor keeps the file it opened: after the file loses its name to an unlink or to a file
// moved over it, or is moved itself, it reads that file's bytes to the end.
TEST_F(RenameMountTest, AnOpenDescriptorReadsItsOwnFileToTheEnd) {
    struct Case {
        const char* what;
        const char* opened;
        std::function<int()> change;
    };
    const auto move = [&](const char* from, const char* to) {
        return errorOf(::rename((root / from).c_str(), (root / to).c_str()));
    };
    // The cases build on each other: the first makes moved.txt, which the third moves over the
    // photo.
    const Case cases[] = {
        {"mv of the open file", "a.txt", [&] { return move("a.txt", "moved.txt"); }},
        {"rm", "b.txt", [&] { return errorOf(::unlink((root / "b.txt").c_str())); }},
        {"mv over it", "Photos/a.jpg", [&] { return move("moved.txt", "Photos/a.jpg"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Keyed by the name the file was opened under, whatever name it has later.
        const std::string expected = content(c.opened);
        const int fd = ::open((root / c.opened).c_str(), O_RDONLY);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        // The ten spare bytes keep the last request above zero length, so a result of 0 really
        // means the end of the file, and extra bytes would make the total too large.
        std::string bytes(expected.size() + 10, '\0');
        // Some bytes are read before the change and the rest after it. For a.txt that is 1000,
        // then 715801 from offset 1000, then 0 at 716801.
        const ssize_t head = ::pread(fd, bytes.data(), 1000, 0);
        ASSERT_EQ(c.change(), 0);
        std::size_t total = head > 0 ? static_cast<std::size_t>(head) : 0;
        // Starting at 1 only lets the loop begin. The break skips the addition, so a 0 or -1 never
        // reaches the total. If the first read failed, everything is read from offset 0.
        for (ssize_t got = 1; got > 0; total += static_cast<std::size_t>(got)) {
            got = ::pread(fd, bytes.data() + total, bytes.size() - total, static_cast<off_t>(total));
            if (got < 0) ADD_FAILURE() << std::strerror(errno);
            if (got <= 0) break;
        }
        ::close(fd);
        bytes.resize(total);
        EXPECT_EQ(total, expected.size());
        // Compared inside EXPECT_TRUE so that a mismatch does not print hundreds of kilobytes.
        EXPECT_TRUE(bytes == expected);
    }
    EXPECT_TRUE(test::readFile(root / "Photos" / "a.jpg") ==
                content("a.txt"));  // the name has the moved file
}

// Creating, removing or renaming an entry changes its folder's write and change times (both
// folders of a move), as tools that watch folders (make, rsync, file managers) expect.
TEST_F(RenameMountTest, AnEntryMadeRemovedOrRenamedChangesItsFoldersTimes) {
    ASSERT_EQ(::mkdir((root / "d").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((root / "e").c_str(), 0755), 0);
    const struct {
        const char* what;
        std::function<int()> change;
        std::vector<const char*> folders;
    } cases[] = {
        {"create",
         [&] { return ::close(::open((root / "d" / "f").c_str(), O_WRONLY | O_CREAT, 0644)); },
         {"/d"}},
        {"mkdir", [&] { return ::mkdir((root / "d" / "sub").c_str(), 0755); }, {"/d"}},
        {"rename", [&] { return ::rename((root / "d" / "f").c_str(), (root / "d" / "g").c_str()); }, {"/d"}},
        {"move",
         [&] { return ::rename((root / "d" / "g").c_str(), (root / "e" / "g").c_str()); },
         {"/d", "/e"}},
        {"unlink", [&] { return ::unlink((root / "e" / "g").c_str()); }, {"/e"}},
        {"rmdir", [&] { return ::rmdir((root / "d" / "sub").c_str()); }, {"/d"}},
    };
    constexpr std::int64_t kLongAgo = 1000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard lock(tree->treeLock());
            for (const char* folder : {"/d", "/e"}) {
                const VFSEntryPtr entry = tree->getEntry(folder);
                ASSERT_TRUE(entry);
                entry->mtime = entry->ctime = kLongAgo;
            }
        }
        ASSERT_EQ(errorOf(c.change()), 0);
        for (const char* folder : c.folders) {
            SCOPED_TRACE(folder);
            const struct stat status = statOf(root / std::string(folder).substr(1));
            EXPECT_GT(status.st_mtime, kLongAgo);
            EXPECT_GT(status.st_ctime, kLongAgo);
        }
    }
}

}  // namespace
}  // namespace nimbora
