// Listings, file information and attribute changes of the drive: through its handlers (the kit's
// calls made by the test, no mount), and through real FUSE mounts of folders on the local service.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/drive/EntryAttributes.h"
#include "core/drive/WinCBFS.h"
#include "core/runtime/Log.h"
#include "core/runtime/TextUtils.h"
#include "core/vfs/VfsKey.h"
#include "platform/fskit/ECBFSError.h"
#include "tests/drive/DriveTestFixture.h"
#include "tests/support/core/ChildProcess.h"
#include "tests/support/drive/SampleTree.h"

namespace nimbora {
namespace {

using test::DriveMount;

// One answer of the enumeration handler.
struct ListedName {
    std::string name;
    std::uint32_t attributes = 0;
    std::uint64_t endOfFile = 0;
    std::uint64_t allocationSize = 0;
    std::uint64_t fileId = 0;
    fskit::FileTime creation, access, write;
};

// A drive over a tree the test fills, its handlers called as the kit calls them.
class DriveHandlerTest : public ::testing::Test {
  protected:
    // Passing a null entry to createEntry lets the tree make the entry itself; the size is then
    // set on the returned pointer under the tree lock. The pointer stays usable after the path is
    // renamed or deleted, which the open-entry test relies on.
    VFSEntryPtr addFile(const std::string& path, std::uint64_t size) {
        auto entry = tree_->createEntry(path, kDefaultPermissions, nullptr);
        std::lock_guard lock(tree_->treeLock());
        entry->size = size;
        return entry;
    }
    // The type is set before the entry is handed to createEntry, so it never stands in the tree as
    // a file. try_emplace then gives the path a listing of its own, empty at first, and leaves one
    // already there alone.
    VFSEntryPtr addDirectory(const std::string& path) {
        auto entry = std::make_shared<VFSEntry>();
        entry->type = kDirectoryEntry;
        tree_->createEntry(path, kDefaultPermissions, entry);
        std::lock_guard lock(tree_->treeLock());
        tree_->directories().try_emplace(VfsKey(path));
        return entry;
    }

    // The next name of the enumeration `handle` of `path`; nothing once it is used up.
    std::optional<ListedName> next(fskit::KitHandle& handle, const std::string& path,
                                   const std::wstring* mask = nullptr, bool restart = false,
                                   std::uint32_t index = 0) {
        // The file object is built anew for each call, so the handle is the only thing that
        // carries the position from one name to the next. A handle of 0 starts a new enumeration
        // and is overwritten with the one given out.
        fskit::KitFileObject directory(utf8ToWide(path), 0);
        bool found = false;
        wchar_t name[fskit::kMaxNameLength] = {};
        std::uint32_t length = 0, mode = 0, links = 0;
        ListedName out;
        drive_->EnumerateDirectoryEvent(directory, handle, mask, index, restart, found, name, length, mode,
                                        links, out.creation, out.access, out.write, out.endOfFile,
                                        out.allocationSize, out.fileId, out.attributes);
        // This empty result is what ends the loops over next().
        if (!found) return std::nullopt;
        // The name is cut by the length the handler reports, not by a terminating zero in the
        // buffer.
        out.name = wideToUtf8(std::wstring_view(name, length));
        return out;
    }
    // Every name the enumeration still gives, in order.
    std::vector<std::string> rest(fskit::KitHandle& handle, const std::string& path,
                                  const std::wstring* mask = nullptr) {
        // No restart is passed, so names already taken through the same handle are not given
        // again. The mask has to go along on every call.
        std::vector<std::string> names;
        while (auto listed = next(handle, path, mask)) names.push_back(listed->name);
        return names;
    }

    // isEmpty starts as false, so a handler that leaves it alone counts as "not empty".
    bool empty(const std::string& path) {
        bool isEmpty = false;
        drive_->IsDirectoryEmptyEvent(utf8ToWide(path), isEmpty);
        return isEmpty;
    }

    // Declaration order matters: the drive's initializer reads both the tree and the home folder,
    // so they have to be constructed first, and the drive is destroyed before either of them.
    std::shared_ptr<VirtualFilesystem> tree_ = std::make_shared<VirtualFilesystem>();
    test::TempDir home_{"drive-handler-home"};
    std::unique_ptr<WinCBFS> drive_ =
        std::make_unique<WinCBFS>("Handlers", (home_ / "Drive").string(), tree_);
};

// Takes a copy, so the caller's order stays available for checks such as the dots coming first.
// Duplicates are kept, so a name listed twice still makes a comparison fail.
std::vector<std::string> sorted(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
}

// Fills one directory with names on both sides of the length limit, reads it through next() to the
// end, and then checks the order, the log, the reported fields and the life of the handle.
TEST_F(DriveHandlerTest, AListingGivesDotsThenEachNameOnceAndLeavesOutNamesNoFileCanHave) {
    addFile("/Docs/a.txt", 10);
    addFile("/Docs/b.TXT", 524289);
    addDirectory("/Docs/Sub");
    addFile("/Docs/" + std::string(255, 'n'), 1);  // 255 bytes: fits
    addFile("/Docs/" + std::string(256, 'l'), 1);  // one character too many
    // The limit is counted in UTF-8 bytes: 128 characters are far below 255, but at two bytes each
    // they come to 256 and the name has to be left out.
    std::string twoByte;
    for (int i = 0; i < 128; ++i) twoByte += "\u00e9";  // 128 characters, 256 bytes
    addFile("/Docs/" + twoByte, 1);
    {
        std::lock_guard lock(tree_->treeLock());
        // Put into the directory's map directly, so the key exists while the entry itself was
        // never given a name. The listing has to go by the entry and skip it.
        tree_->directories().at(VfsKey("/Docs")).emplace(VfsKey("unnamed"), std::make_shared<VFSEntry>());
    }
    std::vector<std::string> lines;
    // The sink writes into the local vector by reference, so it may not stay installed longer than
    // that vector lives.
    const LogSink previous = setLogSink([&](LogLevel, std::string_view line) { lines.emplace_back(line); });

    fskit::KitHandle handle = 0;
    std::map<std::string, ListedName> listed;
    std::vector<std::string> order;
    while (auto name = next(handle, "/Docs")) {
        order.push_back(name->name);
        // emplace refuses a key that is already there, which is how a name given twice is noticed.
        EXPECT_TRUE(listed.emplace(name->name, *name).second) << name->name << " twice";
    }
    // Restored before the first ASSERT below, since a failing ASSERT returns from the test at once
    // and would leave the sink pointing at a destroyed vector.
    setLogSink(previous);
    ASSERT_GE(order.size(), 2u);
    EXPECT_EQ(order[0], ".");
    EXPECT_EQ(order[1], "..");
    EXPECT_EQ(sorted(order), sorted({".", "..", "a.txt", "b.TXT", "Sub", std::string(255, 'n')}));
    // Three entries are missing from the listing but two lines are expected, one for each overlong
    // name; the entry without a name is passed over without a line.
    EXPECT_EQ(
        std::count_if(lines.begin(), lines.end(),
                      [](const std::string& line) { return line.find("not listed") != std::string::npos; }),
        2)
        << "one line per name left out";
    EXPECT_NE(handle, 0u);
    EXPECT_FALSE(next(handle, "/Docs")) << "a used-up listing finds nothing more";

    EXPECT_EQ(listed["Sub"].attributes & fskit::kAttributeDirectory, fskit::kAttributeDirectory);
    EXPECT_EQ(listed["Sub"].allocationSize, 0u);
    EXPECT_EQ(listed["b.TXT"].endOfFile, 524289u);
    // 524289 is 512 * 1024 + 1, so rounding up to any block size would show here. The allocation
    // size is the plain file size.
    EXPECT_EQ(listed["b.TXT"].allocationSize, 524289u);
    EXPECT_EQ(listed["b.TXT"].attributes, 0x20A0u);
    EXPECT_EQ(listed["."].attributes & fskit::kAttributeDirectory, fskit::kAttributeDirectory);
    const auto a = tree_->getEntry("/Docs/a.txt");
    EXPECT_EQ(listed["a.txt"].fileId, a->fileId());
    EXPECT_EQ(listed["a.txt"].creation, unixSecondsToFileTime(a->birthtime));
    EXPECT_EQ(listed["a.txt"].write, unixSecondsToFileTime(a->mtime));

    fskit::KitFileObject directory(L"/Docs", 0);
    drive_->CloseEnumerationEvent(directory, handle);
    // The handle still holds its old nonzero value. It must find nothing, unlike a 0, which would
    // start a new listing.
    EXPECT_FALSE(next(handle, "/Docs")) << "a closed handle names no listing";
    fskit::KitHandle again = 0;
    ASSERT_TRUE(next(again, "/Docs"));
    EXPECT_GT(again, handle) << "handles are never given twice";
}

// Changes the directory between two calls on one handle. The first next() fixes the names, so the
// later add and delete stay unseen until a restart reads the tree again.
TEST_F(DriveHandlerTest, AListingIsASnapshotAndARestartTakesAFreshOne) {
    addFile("/Docs/kept.txt", 1);
    const auto removed = addFile("/Docs/removed.txt", 2);
    fskit::KitHandle handle = 0;
    ASSERT_EQ(next(handle, "/Docs")->name, ".");
    addFile("/Docs/added.txt", 3);
    ASSERT_EQ(tree_->deleteEntry("/Docs/removed.txt", false, false), 0);
    // "." was already taken above, so the rest begins at "..". The deleted file is still named and
    // the added one is not.
    EXPECT_EQ(sorted(rest(handle, "/Docs")), sorted({"..", "kept.txt", "removed.txt"}));

    ASSERT_EQ(next(handle, "/Docs", nullptr, true)->name, ".") << "a restart begins with \".\"";
    EXPECT_EQ(sorted(rest(handle, "/Docs")), sorted({"..", "added.txt", "kept.txt"}));
}

// The mask is matched without regard to case, so "*.txt" finds READ.TXT, and it applies to the
// dots too, which are absent from the expected names.
TEST_F(DriveHandlerTest, AMaskListsMatchingNamesOnlyAndIndexCountsWhatIsLeft) {
    addFile("/notes.txt", 1);
    addFile("/READ.TXT", 1);
    addFile("/image.jpg", 1);
    const std::wstring mask = L"*.txt";
    fskit::KitHandle handle = 0;
    EXPECT_EQ(sorted(rest(handle, "/", &mask)), sorted({"notes.txt", "READ.TXT"}));

    fskit::KitHandle skipping = 0;
    // The index counts from the names still left, starting at 0. With five names in all, index 2
    // takes the first file and leaves four, including the two dots before it, so skipped names are
    // not used up.
    const auto third = next(skipping, "/", nullptr, false, 2);  // ".", "..", then the directory's first
    ASSERT_TRUE(third);
    EXPECT_EQ(sorted(rest(skipping, "/")).size(), 4u) << "only the name at the index left the listing";
}

// A path without a listing is an error for the enumeration handler, whether nothing is there or a
// file is, while the emptiness handler answers for a missing path without failing.
TEST_F(DriveHandlerTest, ListingAMissingDirectoryFailsAndEmptinessCountsNamedEntries) {
    addFile("/Full/a.txt", 1);
    addDirectory("/Empty");
    addFile("/file.txt", 1);
    fskit::KitHandle handle = 0;
    for (const char* path : {"/Missing", "/file.txt"}) {
        try {
            next(handle, path);
            // Reached only when next() returned normally, so a listing that ends at once without
            // an error is also a failure.
            ADD_FAILURE() << path << " was listed";
        } catch (const fskit::ECBFSError& error) {
            EXPECT_EQ(error.code(), fskit::kErrorFileNotFound) << path;
        }
    }
    EXPECT_FALSE(empty("/Full"));
    EXPECT_FALSE(empty("/"));
    // /Empty has a listing with nothing in it and /Missing has no listing at all; both have to
    // answer the same.
    EXPECT_TRUE(empty("/Empty"));
    EXPECT_TRUE(empty("/Missing")) << "a directory without a key holds nothing";
    {
        std::lock_guard lock(tree_->treeLock());
        tree_->directories()[VfsKey("/Root")].emplace(VfsKey(""), std::make_shared<VFSEntry>());
    }
    EXPECT_TRUE(empty("/Root")) << "an entry without a name, as the root's own, is never listed";
}

// Holds the out parameters of GetFileInfoEvent. The other fields mean something only when exists
// is true; they start at zero, so one the handler does not write reads as 0.
struct FileInfoAnswer {
    bool exists = false;
    fskit::FileTime creation, access, write, change;
    std::uint64_t endOfFile = 0, allocationSize = 0, fileId = 0;
    std::uint32_t attributes = 0, mode = 0, links = 0;
};

class DriveInfoTest : public DriveHandlerTest {
  protected:
    FileInfoAnswer info(const std::string& path) {
        FileInfoAnswer out;
        drive_->GetFileInfoEvent(utf8ToWide(path), out.exists, out.creation, out.access, out.write,
                                 out.endOfFile, out.allocationSize, out.fileId, out.attributes, out.mode,
                                 out.links, out.change);
        return out;
    }
    // Registers an open context for the entry and returns its handle. The handle leads to the
    // entry itself and not to a path, so it keeps working after a rename.
    fskit::KitHandle open(const VFSEntryPtr& entry) {
        auto context = std::make_shared<VFSEntryContext>();
        context->entry = entry;
        return tree_->addOpenContext(std::move(context));
    }
};

// The four times are all different, so two of them swapped on the way to the answer would fail a
// check.
TEST_F(DriveInfoTest, InformationReportsTheEntrysTimesSizesAndIdAndTheRootAsADirectory) {
    const auto file = addFile("/Docs/a.txt", 524289);
    const auto folder = addDirectory("/Docs/Sub");
    {
        std::lock_guard lock(tree_->treeLock());
        file->birthtime = 1000;
        file->atime = 2000;
        file->mtime = 3000;
        file->ctime = 4000;
        folder->size = 4096;
        // emplace keeps a root entry that is already there, so the next line sets the type on
        // whichever one the tree holds.
        tree_->directories()[VfsKey("/")].emplace(VfsKey(""), std::make_shared<VFSEntry>());
        tree_->directories()[VfsKey("/")][VfsKey("")]->type = kDirectoryEntry;
    }
    // Asked for in another case than the stored "/Docs/a.txt", so this also checks that the lookup
    // ignores case.
    const FileInfoAnswer a = info("/docs/A.TXT");
    ASSERT_TRUE(a.exists);
    EXPECT_EQ(a.creation, unixSecondsToFileTime(1000)) << "creation is the birth time";
    EXPECT_EQ(a.access, unixSecondsToFileTime(2000));
    EXPECT_EQ(a.write, unixSecondsToFileTime(3000));
    EXPECT_EQ(a.change, unixSecondsToFileTime(4000)) << "the change time is ctime";
    EXPECT_EQ(a.endOfFile, 524289u);
    EXPECT_EQ(a.allocationSize, 524289u);
    EXPECT_EQ(a.fileId, file->fileId());
    EXPECT_EQ(a.attributes, 0x20A0u);
    // Mode and links already start at 0 in the answer, so these two checks hold both when the
    // handler writes 0 and when it leaves them alone.
    EXPECT_EQ(a.mode, 0u) << "permissions are left to the kit";
    EXPECT_EQ(a.links, 0u);

    const FileInfoAnswer sub = info("/Docs/Sub");
    EXPECT_EQ(sub.attributes, 0x2010u);
    EXPECT_EQ(sub.endOfFile, 4096u);
    EXPECT_EQ(sub.allocationSize, 4096u) << "a directory's size is its allocation too";
    EXPECT_EQ(info("/").attributes & fskit::kAttributeDirectory, fskit::kAttributeDirectory);
    EXPECT_FALSE(info("/Docs/missing.txt").exists);
}

// Each row opens an entry, renames it and then sets attributes through the handle. The old path no
// longer exists and the file object carries an unrelated one, so the change can only arrive
// through the open context.
TEST_F(DriveInfoTest, AttributeChangesReachTheOpenEntryWhateverItsNameAndStampItsChangeTime) {
    // Each row gives the word handed in, the word kept in winflags and the word reported
    // afterwards. For the directory, 0x2000 comes in and 0x2010 is both kept and reported, since
    // the directory bit is added before storing. For the last row 0 is kept as 0, and the reported
    // 0x20A0 is built when asked for. A Unix entry becomes kBothAttributes once a word is stored;
    // a Windows entry stays as it is.
    const struct {
        const char* what;
        std::int32_t type;
        std::int32_t platform;
        std::uint32_t given;
        std::uint32_t stored;
        std::int32_t platformAfter;
        std::uint32_t reported;
    } rows[] = {
        {"read-only on a Unix file", kFileEntry, kUnixAttributes, 0x20A1, 0x20A1, kBothAttributes, 0x20A1},
        {"a Windows file stays one", kFileEntry, kWindowsAttributes, 0x21, 0x21, kWindowsAttributes, 0x21},
        {"a directory keeps its bit", kDirectoryEntry, kUnixAttributes, 0x2000, 0x2010, kBothAttributes,
         0x2010},
        {"0 is stored and rebuilt", kFileEntry, kBothAttributes, 0, 0, kBothAttributes, 0x20A0},
    };
    int n = 0;
    for (const auto& row : rows) {
        const std::string path = "/Docs/entry" + std::to_string(n++);
        const auto entry = row.type == kDirectoryEntry ? addDirectory(path) : addFile(path, 1);
        {
            std::lock_guard lock(tree_->treeLock());
            entry->platform = row.platform;
            // Cleared so that the later comparison with the current time can only hold if the
            // handler stamped it.
            entry->ctime = 0;
        }
        const fskit::KitHandle handle = open(entry);
        ASSERT_EQ(tree_->renameEntry(path, path + "-moved"), 0);
        // Taken before the call and compared with "at least", since the stamp may fall in the same
        // whole second.
        const std::int64_t before = static_cast<std::int64_t>(std::time(nullptr));
        // The write time lies 5000000 ticks past second 300, half a second in the 100-nanosecond
        // units of a Windows file time. The tree is expected to hold 300, so the fraction is cut
        // and not rounded up.
        const fskit::FileTime creation = unixSecondsToFileTime(100), access = unixSecondsToFileTime(200),
                              write{unixSecondsToFileTime(300).ticks + 5000000};
        fskit::KitFileObject file(L"/ignored", handle);
        drive_->SetFileAttributesEvent(file, handle, &creation, &access, &write, row.given);
        {
            // The lock is confined to this block, so it is not held when the handlers are called
            // again below.
            std::lock_guard lock(tree_->treeLock());
            EXPECT_EQ(entry->winflags, row.stored) << row.what;
            EXPECT_EQ(entry->platform, row.platformAfter) << row.what;
            EXPECT_EQ(entry->birthtime, 100) << row.what;
            EXPECT_EQ(entry->atime, 200) << row.what;
            EXPECT_EQ(entry->mtime, 300) << row.what;
            EXPECT_GE(entry->ctime, before) << row.what;
        }
        EXPECT_EQ(info(path + "-moved").attributes, row.reported) << row.what;
        // Same handle with all three times null: only the attribute word is given, and the times
        // set above have to survive.
        drive_->SetFileAttributesEvent(file, handle, nullptr, nullptr, nullptr, 0x20A1);
        std::lock_guard lock(tree_->treeLock());
        EXPECT_EQ(entry->mtime, 300) << "a null time is left as it is";
    }
    const auto other = tree_->getEntry("/Docs/entry0-moved");
    const std::uint32_t word = other->winflags;
    // The path names a real entry but the handle was never given out. The word 0x1 differs from
    // the 0x20A1 stored last, so a fallback to the path would show.
    fskit::KitFileObject unknown(L"/Docs/entry0-moved", 999999);
    drive_->SetFileAttributesEvent(unknown, 999999, nullptr, nullptr, nullptr, 0x1);
    EXPECT_EQ(other->winflags, word) << "an unknown handle changes nothing";
}

// Real mounts.
class DriveListingMountTest : public test::DriveTest {};

// Reads with opendir and readdir because std::filesystem iterators leave out "." and "..", which
// these tests want to see. If the directory cannot be opened, it records a failure and returns no
// names.
std::vector<std::string> readNames(const std::filesystem::path& directory) {
    std::vector<std::string> names;
    DIR* stream = ::opendir(directory.c_str());
    if (stream == nullptr) {
        ADD_FAILURE() << "opendir " << directory << ": " << std::strerror(errno);
        return names;
    }
    while (const dirent* item = ::readdir(stream)) names.emplace_back(item->d_name);
    ::closedir(stream);
    return names;
}

// The listing is far larger than one directory read returns, so it has to continue correctly over
// many reads. A name lost or repeated where two reads meet makes the sorted lists differ.
TEST_F(DriveListingMountTest, ADirectoryOfFiveThousandNamesListsEachOnceWithDots) {
    const auto tree = folder("Many", 0, true);
    auto directory = std::make_shared<VFSEntry>();
    directory->type = kDirectoryEntry;
    tree->createEntry("/Many", kDefaultPermissions, directory);
    tree->getDirectoryEntries("/Many");
    std::vector<std::string> expected = {".", ".."};
    for (int i = 0; i < 5000; ++i) {
        char name[32];
        // Four digits cover 0 to 4999 without a clash, and "file-4999.txt" with its end fits
        // easily in 32 bytes.
        std::snprintf(name, sizeof name, "file-%04d.txt", i);
        tree->createEntry(std::string("/Many/") + name, kDefaultPermissions, nullptr);
        expected.emplace_back(name);
    }
    DriveMount mount(tree, (home_ / "Many").string());
    // Nothing may be read through the path before this holds; until then it does not lead to the
    // drive.
    ASSERT_TRUE(mount.waitMounted());
    EXPECT_EQ(sorted(readNames(mount.path() / "Many")), sorted(expected));
}

// Compares what the kernel reports for a mounted folder with the entries in the tree behind it,
// including the entry's file id as the inode number.
TEST_F(DriveListingMountTest, StatReportsTypesSizesPermissionsAndTheTreesTimes) {
    const auto tree = folder("Stat");
    DriveMount mount(tree, (home_ / "Stat").string());
    ASSERT_TRUE(mount.waitMounted());
    struct stat photos = {};
    struct stat notes = {};
    ASSERT_EQ(::stat((mount.path() / "Photos").c_str(), &photos), 0) << std::strerror(errno);
    ASSERT_EQ(::stat((mount.path() / "notes.txt").c_str(), &notes), 0) << std::strerror(errno);
    EXPECT_TRUE(S_ISDIR(photos.st_mode));
    EXPECT_EQ(photos.st_mode & 07777, 0755u);
    EXPECT_TRUE(S_ISREG(notes.st_mode));
    EXPECT_EQ(notes.st_mode & 07777, 0644u);
    EXPECT_EQ(notes.st_size, 1000);
    // Taken only after both stat calls are back. The mount answers them from this same tree, so
    // the test does not hold the lock while it waits for an answer.
    std::lock_guard lock(tree->treeLock());
    EXPECT_EQ(photos.st_ino, tree->getEntry("/Photos")->fileId());
    const auto entry = tree->getEntry("/notes.txt");
    EXPECT_EQ(notes.st_ino, entry->fileId());
    EXPECT_EQ(notes.st_mtime, entry->mtime);
    EXPECT_EQ(notes.st_atime, entry->atime);
    EXPECT_EQ(notes.st_ctime, entry->ctime);
}

// Each path below `root` (relative, "/"-separated) with its type and size ("d" for a directory).
std::map<std::string, std::string> walk(const std::filesystem::path& root) {
    std::map<std::string, std::string> found;
    for (const auto& item : std::filesystem::recursive_directory_iterator(root)) {
        // Relative paths with "/" make the result independent of the root, so the maps of the
        // mount and of the source can be compared directly.
        const std::string path = item.path().lexically_relative(root).generic_string();
        found[path] = item.is_directory() ? "d" : std::to_string(item.file_size());
    }
    return found;
}

// Checks the mount against its source in two ways: walk() compares spelling, type and size, and
// diff then reads the contents of both trees.
TEST_F(DriveListingMountTest, TheSampleTreeListsEveryNameAsSpelledAndItsContentDiffsEqual) {
    test::TempDir source("drive-sample");
    test::writeSampleTree(source.path());
    const auto tree = test::buildFolder(source.path(), 0, "Sample", (home_ / "Sample").string());
    DriveMount mount(tree, (home_ / "Sample").string());
    ASSERT_TRUE(mount.waitMounted());
    auto listed = walk(mount.path());
    listed.erase("desktop.ini");  // the folder icon the mount writes
    EXPECT_EQ(listed, walk(source.path()));

    // The -x option leaves out the icon file here as well, since it exists only on the mounted
    // side and would count as a difference.
    test::ChildProcess diff(
        {"diff", "-r", "-x", "desktop.ini", source.path().string(), mount.path().string()});
    // All output is read before waiting for the exit, because a child blocked on a full pipe would
    // not end. The lines also become the failure message.
    std::string differences;
    while (auto line = diff.readLine(std::chrono::seconds(120))) differences += *line + "\n";
    const auto status = diff.wait(std::chrono::seconds(120));
    ASSERT_TRUE(status) << "diff -r did not end";
    // diff ends with 0 only when it found no difference. The exit code has a meaning only after a
    // normal exit, so WIFEXITED is tested first.
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << differences;
    for (const test::SampleFile& file : test::sampleFiles()) {
        struct stat mounted = {};
        ASSERT_EQ(::stat((mount.path() / file.path).c_str(), &mounted), 0) << file.path;
        EXPECT_EQ(mounted.st_mode & 07777, 0644u) << file.path;
        // Locked anew for each file after its stat, so the lock is never held over a call through
        // the mount.
        std::lock_guard lock(tree->treeLock());
        EXPECT_EQ(mounted.st_mtime, tree->getEntry("/" + file.path)->mtime) << file.path;
    }
}

TEST_F(DriveListingMountTest, ADirectoryNamedInAnotherCaseListsTheStoredSpelling) {
    // Written before folder() is called, so that the folder built from this tree already holds the
    // file.
    test::writeFile(tree_ / "Photos" / "a.jpg", "jpeg");
    const auto tree = folder("Cases");
    DriveMount mount(tree, (home_ / "Cases").string());
    ASSERT_TRUE(mount.waitMounted());
    EXPECT_EQ(sorted(readNames(mount.path() / "PHOTOS")), sorted({".", "..", "a.jpg", "beach.jpg"}));
}

// Changes mode and times through the mount and follows each change both in a fresh stat and in the
// tree. Every step compares with the stat before it, so the order matters.
TEST_F(DriveListingMountTest, ChmodAndTouchChangeModeAndTimesAndMoveTheChangeTimePastTheSecond) {
    const auto tree = folder("Modes");
    DriveMount mount(tree, (home_ / "Modes").string());
    ASSERT_TRUE(mount.waitMounted());
    const std::filesystem::path notes = mount.path() / "notes.txt";
    const auto statOf = [&] {
        struct stat out = {};
        EXPECT_EQ(::stat(notes.c_str(), &out), 0) << std::strerror(errno);
        return out;
    };
    const struct stat before = statOf();
    EXPECT_EQ(before.st_mode & 07777, 0644u);

    // The change times below must be strictly greater. A wait of 1100 ms always crosses into a
    // later whole second: a change at 10.95 is followed by one at 12.05 or later. Without it both
    // could be stamped with the same second.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));        // the tree keeps whole seconds
    ASSERT_EQ(::chmod(notes.c_str(), 0444), 0) << std::strerror(errno);  // chmod a-w
    const struct stat readOnly = statOf();
    EXPECT_EQ(readOnly.st_mode & 07777, 0444u);
    EXPECT_GT(readOnly.st_ctime, before.st_ctime);

    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    // The first element is the access time and the second the modification time; different values
    // show whether they are swapped.
    const struct timespec times[2] = {{1200000000, 0}, {1300000000, 0}};
    // The file is read-only at this point. Setting explicit times needs ownership and not write
    // permission, so this still has to succeed.
    ASSERT_EQ(::utimensat(AT_FDCWD, notes.c_str(), times, 0), 0) << std::strerror(errno);
    const struct stat touched = statOf();
    EXPECT_EQ(touched.st_atime, 1200000000);
    EXPECT_EQ(touched.st_mtime, 1300000000);
    EXPECT_GT(touched.st_ctime, readOnly.st_ctime);
    {
        // Released at the end of the block, before the next utimensat goes through the mount.
        std::lock_guard lock(tree->treeLock());
        const auto entry = tree->getEntry("/notes.txt");
        EXPECT_EQ(entry->mtime, 1300000000);
        EXPECT_EQ(entry->ctime, touched.st_ctime);
    }

    // A time before 1970 is kept as 1970-01-01, the earliest the folder's manifest carries.
    const struct timespec before1970[2] = {{-315619200, 0}, {-1, 0}};
    // -315619200 is the start of 1960 and -1 is the last second of 1969. Both are expected back as
    // 0, so the bound holds for a time just below it as well as for a distant one.
    ASSERT_EQ(::utimensat(AT_FDCWD, notes.c_str(), before1970, 0), 0) << std::strerror(errno);
    const struct stat old = statOf();
    EXPECT_EQ(old.st_atime, 0);
    EXPECT_EQ(old.st_mtime, 0);
    {
        // Checking the tree too shows that 0 is the stored value and not just what stat reports.
        std::lock_guard lock(tree->treeLock());
        const auto entry = tree->getEntry("/notes.txt");
        EXPECT_EQ(entry->mtime, 0);
        EXPECT_EQ(entry->atime, 0);
    }

    // Giving the write permission back has to undo the read-only state set earlier, even after the
    // time changes in between.
    ASSERT_EQ(::chmod(notes.c_str(), 0644), 0) << std::strerror(errno);
    EXPECT_EQ(statOf().st_mode & 07777, 0644u);
}

}  // namespace
}  // namespace nimbora
