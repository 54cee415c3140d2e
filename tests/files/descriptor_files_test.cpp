// Descriptor-relative file work against real temporary folders: what resolves beneath a folder
// and what is refused, renames that never replace, removals by kind, listings by descriptor and
// the text of a system error.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/files/DescriptorFiles.h"
#include "platform/files/ItemAttributes.h"
#include "platform/files/SystemError.h"
#include "platform/shell/FileDescriptor.h"
#include "tests/support/core/TempDir.h"

namespace nimbora::test {
namespace {

namespace fs = std::filesystem;

// A folder "inner" holding "sub/file.txt", beside "outer.txt"; links inside "inner" point out.
class DescriptorFilesTest : public ::testing::Test {
  protected:
    // "up" and "out.txt" lead out of "inner", while "sublink" has a relative target and stays
    // inside. This lets the tests tell a refusal of links as such from a refusal of leaving the
    // folder.
    void SetUp() override {
        writeFile(temp_ / "inner" / "sub" / "file.txt", "inside");
        writeFile(temp_ / "outer.txt", "outside");
        fs::create_directory_symlink(temp_.path(), temp_ / "inner" / "up");
        fs::create_symlink(temp_ / "outer.txt", temp_ / "inner" / "out.txt");
        fs::create_directory_symlink("sub", temp_ / "inner" / "sublink");
    }
    fs::path inner() const { return temp_ / "inner"; }

    TempDir temp_{"nimbora-files"};
};

TEST_F(DescriptorFilesTest, OpenBeneathReachesNamesBelowAndRefusesEveryWayOut) {
    const FileDescriptor folder(openPath(inner(), OpenFor::kReachingBelow));
    ASSERT_GE(folder.get(), 0) << systemErrorText(errno);
    struct Case {
        const char* name;
        OpenFor purpose;
        int error;  // 0: opens
    };
    // Two errors are told apart: EXDEV for a name that would leave the folder by ".." or by being
    // absolute, and ELOOP for a link met anywhere in the name. A ".." is judged by where it leads,
    // so "sub/../sub/file.txt" opens while "sub/../../outer.txt" does not.
    const Case cases[] = {
        {"sub", OpenFor::kReachingBelow, 0},
        {"sub", OpenFor::kListing, 0},
        {"sub/file.txt", OpenFor::kReading, 0},
        {"sub/../sub/file.txt", OpenFor::kReading, 0},  // ".." that stays beneath
        {"..", OpenFor::kReachingBelow, EXDEV},
        {"../outer.txt", OpenFor::kReading, EXDEV},
        {"sub/../../outer.txt", OpenFor::kReading, EXDEV},
        {"/etc/hostname", OpenFor::kReading, EXDEV},     // absolute
        {"up/outer.txt", OpenFor::kReading, ELOOP},      // a link on the way, pointing out
        {"sublink/file.txt", OpenFor::kReading, ELOOP},  // a link on the way, even one inside
        {"out.txt", OpenFor::kReading, ELOOP},           // the item itself a link
        {"out.txt", OpenFor::kNewEmptyFile, ELOOP},      // never written through either
        {"sub/file.txt", OpenFor::kListing, ENOTDIR},
        {"missing", OpenFor::kReading, ENOENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared so that an error left by the row before cannot pass for this row's.
        errno = 0;
        const FileDescriptor opened(openBeneath(folder.get(), c.name, c.purpose));
        if (c.error == 0) {
            EXPECT_GE(opened.get(), 0) << systemErrorText(errno);
        } else {
            EXPECT_LT(opened.get(), 0);
            EXPECT_EQ(errno, c.error) << systemErrorText(errno);
        }
    }
    // The row that asks for a new empty file at "out.txt" would have truncated this file had the
    // link been followed.
    EXPECT_EQ(readFile(temp_ / "outer.txt"), "outside");  // not emptied through the link
}

TEST_F(DescriptorFilesTest, NewEmptyFileIsCreatedOrEmptied) {
    const FileDescriptor folder(openPath(inner(), OpenFor::kReachingBelow));
    // "new.txt" does not exist and must be created; "sub/file.txt" holds "inside" and must be
    // emptied. Both end as empty files.
    for (const char* name : {"new.txt", "sub/file.txt"}) {
        const FileDescriptor file(openBeneath(folder.get(), name, OpenFor::kNewEmptyFile));
        ASSERT_GE(file.get(), 0) << name << ": " << systemErrorText(errno);
        EXPECT_EQ(readFile(inner() / name), "") << name;
    }
}

TEST_F(DescriptorFilesTest, CreateNewFileAtRefusesAnyTakenNameAndRenameReplacingReplaces) {
    const FileDescriptor folder(openPath(inner(), OpenFor::kListing));
    // Unlike opening for a new empty file, creation here accepts no existing name, whatever its
    // kind. A link counts as taken itself and is not followed, so its target keeps its text.
    for (const char* taken : {"out.txt", "sub", "up"}) {  // a link to a file, a folder, a link out
        errno = 0;
        const FileDescriptor file(createNewFileAt(folder.get(), taken));
        EXPECT_LT(file.get(), 0) << taken;
        EXPECT_EQ(errno, EEXIST) << taken;
    }
    EXPECT_EQ(readFile(temp_ / "outer.txt"), "outside");
    {
        // The usual way to replace a file: write under a temporary name, sync, then rename over
        // the target. The block closes the file before the rename.
        FileDescriptor file(createNewFileAt(folder.get(), "new.tmp"));
        ASSERT_GE(file.get(), 0) << systemErrorText(errno);
        ASSERT_EQ(::write(file.get(), "fresh", 5), 5);
        // The result is not looked at; only the two syncs after it have to report success.
        startWriteBack(file.get(), 0, 5);
        EXPECT_TRUE(syncToDisk(file.get()));
        EXPECT_TRUE(syncWholeFileSystem(file.get()));
    }
    // Source and target sit in different folders below the same descriptor. The target held
    // "inside", so reading "fresh" afterwards shows that it was replaced.
    EXPECT_TRUE(renameReplacing(folder.get(), "new.tmp", folder.get(), "sub/file.txt"));
    EXPECT_EQ(readFile(inner() / "sub" / "file.txt"), "fresh");
    EXPECT_TRUE(syncToDisk(folder.get()));  // a folder opened for listing can be synced
    // An invalid descriptor has to be reported as a failure with the system's error kept in errno.
    EXPECT_FALSE(syncToDisk(-1));
    EXPECT_EQ(errno, EBADF);
}

TEST_F(DescriptorFilesTest, OpenPathForReadingNeverWaitsForAPipesWriter) {
    const fs::path pipe = temp_ / "pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0) << systemErrorText(errno);
    // Without "never waiting" this open would block until a writer came.
    const FileDescriptor reader(openPath(pipe, OpenFor::kReading));
    ASSERT_GE(reader.get(), 0) << systemErrorText(errno);
    char byte = 0;
    EXPECT_EQ(::read(reader.get(), &byte, 1), 0);  // no writer yet: an empty read, no wait
    // The open that does not wait leaves the descriptor non-blocking. A caller that wants later
    // reads to wait for data has to switch that off, and the flag is read back to prove it.
    ASSERT_TRUE(makeBlocking(reader.get()));
    EXPECT_EQ(::fcntl(reader.get(), F_GETFL) & O_NONBLOCK, 0);

    // The same link is refused with ELOOP by openBeneath. Opening by full path follows it, so the
    // status below is that of the file it points to.
    const FileDescriptor file(openPath(inner() / "out.txt", OpenFor::kReading));  // links followed
    ItemStatus status;
    ASSERT_TRUE(statusOfDescriptor(file.get(), status));
    EXPECT_EQ(status.kind, ItemKind::kFile);
    EXPECT_GT(status.changedSeconds, 0);
    // On failure the bare descriptor is negative, so there is nothing to close.
    EXPECT_LT(openPath(inner() / "missing", OpenFor::kReading), 0);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(DescriptorFilesTest, RenameWithoutReplacingRefusesAnExistingTarget) {
    const FileDescriptor folder(openPath(inner(), OpenFor::kReachingBelow));
    const FileDescriptor sub(openBeneath(folder.get(), "sub", OpenFor::kReachingBelow));
    writeFile(inner() / "taken.txt", "kept");

    errno = 0;
    // Failure must leave both sides alone: the target keeps "kept", and the source is still there
    // to be renamed further down.
    EXPECT_FALSE(renameWithoutReplacing(sub.get(), "file.txt", folder.get(), "taken.txt"));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(readFile(inner() / "taken.txt"), "kept");
    // The form that takes two paths follows the same rule. The target's name is a link, and that
    // alone makes it taken, whatever it points to.
    EXPECT_FALSE(renameWithoutReplacing(inner() / "taken.txt", inner() / "out.txt"));  // a link counts
    EXPECT_EQ(errno, EEXIST);

    EXPECT_TRUE(renameWithoutReplacing(sub.get(), "file.txt", folder.get(), "moved.txt"));
    EXPECT_EQ(readFile(inner() / "moved.txt"), "inside");
    // Moves the file back down into "sub", now by path, to show that this form also works across
    // folders.
    EXPECT_TRUE(renameWithoutReplacing(inner() / "moved.txt", inner() / "sub" / "back.txt"));
    EXPECT_EQ(readFile(inner() / "sub" / "back.txt"), "inside");
}

TEST_F(DescriptorFilesTest, RemoveAtTakesOnlyItsKind) {
    const FileDescriptor folder(openPath(inner(), OpenFor::kReachingBelow));
    fs::create_directory(inner() / "empty");
    struct Case {
        const char* name;
        RemoveKind kind;
        int error;  // 0: removed
    };
    // The rows run in this order on the same folder. "sub" is first refused as not empty, and can
    // be removed only after the row that takes "sub/file.txt" away.
    const Case cases[] = {
        {"sub", RemoveKind::kNonFolder, EISDIR},
        {"sub", RemoveKind::kEmptyFolder, ENOTEMPTY},
        {"sub/file.txt", RemoveKind::kEmptyFolder, ENOTDIR},
        {"up", RemoveKind::kNonFolder, 0},  // the link, not the folder it points to
        {"sub/file.txt", RemoveKind::kNonFolder, 0},
        {"sub", RemoveKind::kEmptyFolder, 0},
        {"missing", RemoveKind::kNonFolder, ENOENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        errno = 0;
        EXPECT_EQ(removeAt(folder.get(), c.name, c.kind), c.error == 0);
        if (c.error != 0) {
            EXPECT_EQ(errno, c.error) << systemErrorText(errno);
        }
    }
    // symlink_status looks at the link itself. The plain exists check would follow it and could
    // not tell a removed link from one whose target is gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(inner() / "up")));
    EXPECT_TRUE(fs::exists(temp_ / "outer.txt"));
    EXPECT_TRUE(removeAt(inner() / "empty", RemoveKind::kEmptyFolder));
    EXPECT_FALSE(fs::exists(inner() / "empty"));
}

TEST_F(DescriptorFilesTest, ListFolderNamesEveryItemAndLeavesTheDescriptorUsable) {
    const FileDescriptor folder(openPath(inner(), OpenFor::kReachingBelow));
    const FileDescriptor listed(openBeneath(folder.get(), ".", OpenFor::kListing));
    const std::vector<std::string> expected = {"out.txt", "sub", "sublink", "up"};
    // Covers a descriptor opened only for reaching below, then one opened for listing, twice.
    // Reading a folder moves a position in the open descriptor, so a second listing would come out
    // empty if that position were left at the end.
    for (const int fd : {folder.get(), listed.get(), listed.get()}) {  // the second time too
        std::vector<std::string> names;
        ASSERT_TRUE(listFolder(fd, names)) << systemErrorText(errno);
        // The file system gives names in no fixed order. The comparison also shows that "." and
        // ".." are left out.
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, expected);
    }
    const FileDescriptor file(openBeneath(folder.get(), "sub/file.txt", OpenFor::kReading));
    std::vector<std::string> names;
    EXPECT_FALSE(listFolder(file.get(), names));
    EXPECT_EQ(errno, ENOTDIR);
}

TEST_F(DescriptorFilesTest, StatusTellsKindSizeAndTimes) {
    const FileDescriptor folder(openPath(inner(), OpenFor::kReachingBelow));
    ItemStatus status;
    // The same name is asked for twice: taken as itself it is a link, followed it is a file of 7
    // bytes, the length of "outside".
    ASSERT_TRUE(statusAt(folder.get(), "out.txt", status, Links::kTakenAsThemselves));
    EXPECT_EQ(status.kind, ItemKind::kLink);
    ASSERT_TRUE(statusAt(folder.get(), "out.txt", status, Links::kFollowed));
    EXPECT_EQ(status.kind, ItemKind::kFile);
    EXPECT_EQ(status.size, 7u);
    ASSERT_TRUE(statusOf(inner() / "sub", status, Links::kTakenAsThemselves));
    EXPECT_EQ(status.kind, ItemKind::kFolder);
    EXPECT_FALSE(statusAt(folder.get(), "missing", status, Links::kFollowed));
    EXPECT_EQ(errno, ENOENT);

    const FileDescriptor file(openBeneath(folder.get(), "sub/file.txt", OpenFor::kReading));
    // Access time comes first, then modification time, each as seconds and nanoseconds.
    // Nanoseconds count forward even before 1970, so -86400 and 250000000 mean 86399.75 seconds
    // before the epoch, and both numbers must come back unchanged.
    ASSERT_TRUE(setTimesOfDescriptor(file.get(), {1000, 5}, {-86400, 250000000}));  // before 1970
    ASSERT_TRUE(statusOfDescriptor(file.get(), status));
    EXPECT_EQ(status.kind, ItemKind::kFile);
    EXPECT_EQ(status.modifiedSeconds, -86400);
    EXPECT_EQ(status.modifiedNanoseconds, 250000000);
    // descriptorPath turns a descriptor and a name into a path that ordinary path-based code can
    // open.
    EXPECT_EQ(readFile(descriptorPath(folder.get(), "sub/file.txt")), "inside");
}

TEST_F(DescriptorFilesTest, ItemAttributesAreTheLinksOwn) {
    const fs::path link = inner() / "out.txt";
    // Tries the attribute once to learn whether the file system supports it. Only ENOTSUP skips
    // the test; another error shows up in the assertion that follows.
    if (!setItemAttribute(inner() / "sub", "user.nimbora.test", "x") && errno == ENOTSUP)
        GTEST_SKIP() << "the temporary folder's file system keeps no user attributes";
    // The attempt above has already stored "x", so this also checks that setting an attribute
    // again replaces its value.
    ASSERT_TRUE(setItemAttribute(inner() / "sub", "user.nimbora.test", "mark")) << systemErrorText(errno);
    EXPECT_EQ(readItemAttribute(inner() / "sub", "user.nimbora.test"), "mark");
    EXPECT_TRUE(removeItemAttribute(inner() / "sub", "user.nimbora.test"));
    EXPECT_EQ(readItemAttribute(inner() / "sub", "user.nimbora.test"), std::nullopt);
    // ENODATA tells a missing attribute from a failed read, as both give nullopt.
    EXPECT_EQ(errno, ENODATA);
    // Links carry no user attributes on Linux: the link's own is refused, its target stays bare.
    EXPECT_FALSE(setItemAttribute(link, "user.nimbora.test", "mark"));
    EXPECT_EQ(readItemAttribute(temp_ / "outer.txt", "user.nimbora.test"), std::nullopt);
}

TEST(SystemErrorText, GivesTheSystemsTextAndKeepsErrno) {
    struct Case {
        int error;
        const char* text;
    };
    const Case cases[] = {
        {ENOENT, "No such file or directory"},
        {EEXIST, "File exists"},
        {0, "Success"},
        {123456, "Unknown error 123456"},
    };
    for (const Case& c : cases) {
        // EINTR is not among the errors asked about, so a change made while the text is looked up
        // would be noticed. Callers can therefore build a message first and still read errno
        // afterwards.
        errno = EINTR;
        EXPECT_EQ(systemErrorText(c.error), c.text);
        EXPECT_EQ(errno, EINTR) << c.error;
    }
}

}  // namespace
}  // namespace nimbora::test
