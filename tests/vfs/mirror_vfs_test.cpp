// The mirror's writes from the cloud into a local folder: downloads with their times, empty files
// and folders, refused copies, local edits kept, deletions that spare changed files, names and
// links that must not lead out of the folder, folders moved in the cloud, and the move of the
// folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/model/DataStructures.pb.h"
#include "core/model/MessageCodec.h"
#include "core/runtime/TimeUtils.h"
#include "core/vfs/LocalCopy.h"
#include "core/vfs/MirrorVFS.h"
#include "tests/vfs/CloudFiles.h"
#include "tests/vfs/MirrorTestSupport.h"

namespace nimbora {
namespace {

using test::readFile;
using test::setLocalTimes;
using test::VfsTestService;
using test::writeFile;

// Seconds since 1970. It lies below 2^31 (2147483648), so the 32-bit wrap-around that the first
// test checks with larger values plays no part where this time is used plainly or with a small
// offset.
constexpr std::int64_t kCloudTime = 1500000000;

// Everything below `folder`, as relative paths.
std::set<std::string> itemsBelow(const std::filesystem::path& folder) {
    // A set rather than a list, because the directory iterator gives no fixed order and the tests
    // compare whole folder contents with one expected value.
    std::set<std::string> found;
    // The iterator does not follow links to directories, so a link appears as one item and what it
    // points to stays out of the result.
    for (const auto& item : std::filesystem::recursive_directory_iterator(folder)) {
        found.insert(item.path().lexically_relative(folder).string());
    }
    return found;
}

// The mirror is built but not started here, so no watcher or thread runs unless a test starts one.
// Files a test writes directly to disk therefore stay unknown to the tree, which is how the tests
// get local edits that have not been reported yet.
class MirrorVFSTest : public test::MirrorFolderTest {
  protected:
    void SetUp() override {
        MirrorFolderTest::SetUp();
        mirror_ = std::make_shared<MirrorVFS>(local_.path(), tree_);
        tree_.setMirrored(true);
        // From here on, entries that a test inserts into or applies to the tree also reach the
        // local folder through the mirror. The helpers write() and remove() instead call the
        // mirror directly and leave the tree's entries alone.
        tree_.setMirror(mirror_);
    }
    // The query is set through a free function and not on the mirror, so it would outlive the
    // fixture. The reset keeps one test's pretended disk space from refusing downloads in the
    // next.
    void TearDown() override { setFreeSpaceQuery({}); }

    // Builds the entry for content already uploaded to the test service. Only the keypair and the
    // size tie it to that content, so a test can give the same upload many names and times. The
    // uuid stays unset until withUuid() adds one.
    static VFSEntryPtr fileEntry(const std::string& name, const test::CloudFile& file, std::int64_t mtime,
                                 std::int64_t atime = kCloudTime) {
        auto entry = std::make_shared<VFSEntry>();
        entry->name = name;
        entry->keypair = file.listKeypair;
        entry->size = file.content.size();
        entry->mtime = mtime;
        entry->atime = atime;
        // Milliseconds on the server's clock, while mtime is in seconds: with an offset of 250, an
        // mtime of 1500000000 becomes 1500000000250.
        entry->nimboraTime = static_cast<std::uint64_t>(mtime * 1000 + serverClockOffset.load());
        return entry;
    }
    // Sets no times, so tests in which the age of a folder matters set nimboraTime themselves.
    static VFSEntryPtr folderEntry(const std::string& name) {
        auto entry = std::make_shared<VFSEntry>();
        entry->name = name;
        entry->type = kDirectoryEntry;
        entry->nlink = 2;
        return entry;
    }

    // Writes a single entry as a merge would, with the tree's lock held around the call. It does
    // not end the merge, so it can also be used inside a larger one.
    void write(const VFSEntryPtr& entry, const std::filesystem::path& path) {
        std::lock_guard lock(tree_.treeLock());
        mirror_->writeRemoteChange(entry, path);
    }
    // A merge that removes `entry` at `path` alone.
    void remove(const std::filesystem::path& path, const VFSEntryPtr& entry) {
        std::lock_guard lock(tree_.treeLock());
        mirror_->removeLocalCopy(path, entry);
        // Removing a folder may be put off until the end of the merge, since a later write in the
        // same merge can turn out to be the same folder under a new path. Without this call a test
        // could look at the disk before the removal has run.
        mirror_->remoteMergeEnded();
    }

    // Changes the entry it is given and returns the same pointer, so a call can be nested in an
    // insert. Entries that carry the same uuid stand for the same item even when their names and
    // paths differ.
    static VFSEntryPtr withUuid(VFSEntryPtr entry, const std::string& uuid) {
        entry->uuid = uuid;
        return entry;
    }

    // A folder `name` from the cloud, written here: "a.txt" and "sub/b.txt" with their records, and
    // "sub/unsynced.txt" made here and never uploaded. Its entries have uuids "<name>", "<name>/sub",
    // and so on; the tracker indexes them.
    VFSEntryPtr syncedFolder(const std::string& name, const test::CloudFile& file) {
        const VFSEntryPtr folder = withUuid(folderEntry(name), name);
        // Parents go in before their children, and each insert also writes to disk, so "sub"
        // exists by the time b.txt and the unsynced file are placed in it.
        tree_.insertRemoteEntry("/", folder);
        tree_.insertRemoteEntry("/" + name, withUuid(folderEntry("sub"), name + "/sub"));
        tree_.insertRemoteEntry("/" + name, withUuid(fileEntry("a.txt", file, kCloudTime), name + "/a.txt"));
        tree_.insertRemoteEntry("/" + name + "/sub",
                                withUuid(fileEntry("b.txt", file, kCloudTime), name + "/sub/b.txt"));
        writeFile(local(name + "/sub/unsynced.txt"), "never uploaded");
        // Comes after the inserts because it indexes what is in the tree at that moment. Moves and
        // deletions that arrive by uuid find their targets through this index.
        tree_.uuidSync().adoptChildren(tree_.folderUuid(), tree_);
        // The record marks b.txt as synced. Later expectations about records moving or
        // disappearing would mean nothing if it were missing from the start.
        EXPECT_TRUE(hasRecord(local(name + "/sub/b.txt")));
        return folder;
    }

    std::shared_ptr<MirrorVFS> mirror_;
};

TEST_F(MirrorVFSTest, CloudFilesArriveWithTheirTimesAndParents) {
    // One block plus 300 bytes, so the download has to join a full block and a short last one.
    const test::CloudFile file = test::uploadFile(test::randomBytes(test::kCloudBlock + 300, 11));
    // The local times are listed apart from the cloud's because they can differ. Only the low 32
    // bits survive: 2^32 + 1234 arrives as 1234, while 2^31 + 5 still fits when read as unsigned
    // and stays 2147483653. Read as signed, it would be negative.
    const struct {
        const char* path;
        std::int64_t mtime, atime;
        std::int64_t localMtime, localAtime;
    } cases[] = {
        {"x/y/deep.bin", kCloudTime, kCloudTime + 100, kCloudTime, kCloudTime + 100},
        {"after 2038.bin", (std::int64_t{1} << 32) + 1234, (std::int64_t{1} << 32) + 99, 1234, 99},
        // Beyond the signed 32-bit range: as the manifest carries it, never taken for a time before 1970.
        {"in 2038.bin", (std::int64_t{1} << 31) + 5, kCloudTime, (std::int64_t{1} << 31) + 5, kCloudTime},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const VFSEntryPtr entry = fileEntry(std::filesystem::path(c.path).filename(), file, c.mtime, c.atime);
        write(entry, local(c.path));
        const struct stat status = test::localStatus(local(c.path));  // before a read touches it
        EXPECT_EQ(readFile(local(c.path)), file.content);
        EXPECT_EQ(status.st_mtim.tv_sec, c.localMtime);
        EXPECT_EQ(status.st_atim.tv_sec, c.localAtime);
        EXPECT_TRUE(hasRecord(local(c.path)));
    }

    // An empty file and folders: no transfer, no record for the empty file.
    const std::size_t getsBefore = VfsTestService::commandCount("GET");
    // Keypair and size keep their defaults, so there is no content to fetch. The count of GET
    // commands taken just before must still hold after both writes, which shows that neither asked
    // the service for anything.
    auto empty = std::make_shared<VFSEntry>();
    empty->name = "empty";
    empty->mtime = kCloudTime;
    empty->atime = kCloudTime + 7;
    write(empty, local("p/empty"));
    write(folderEntry("folder"), local("q/r/folder"));
    EXPECT_EQ(VfsTestService::commandCount("GET"), getsBefore);
    EXPECT_EQ(test::localStatus(local("p/empty")).st_mtim.tv_sec, kCloudTime);
    EXPECT_EQ(test::localStatus(local("p/empty")).st_atim.tv_sec, kCloudTime + 7);
    EXPECT_EQ(readFile(local("p/empty")), "");
    EXPECT_FALSE(hasRecord(local("p/empty")));
    EXPECT_TRUE(std::filesystem::is_directory(local("q/r/folder")));
}

TEST_F(MirrorVFSTest, ARefusedCopyLeavesEverythingAsItWas) {
    const test::CloudFile file = test::uploadFile(test::randomBytes(5000, 12));
    test::CloudFile unknown = file;
    // Flipping the bits of one byte gives an id of the right form that the service does not know,
    // so the download itself fails after the entry has been accepted.
    unknown.listKeypair.blockId[0] ^= 0xff;  // no such block on the service
    writeFile(local("present"), "as it was");
    // Ten seconds older than the cloud's version, so by its time the file could be replaced. What
    // keeps it is the failed download and not the rule that protects newer local edits.
    setLocalTimes(local("present"), kCloudTime - 10, kCloudTime - 10);

    write(fileEntry("absent", unknown, kCloudTime), local("absent"));
    write(fileEntry("present", unknown, kCloudTime), local("present"));
    // Set after the two failing downloads, so those fail for want of the block and not for want of
    // space. The third write uses the valid upload of 5000 bytes, which leaves space as its one
    // reason to be refused.
    setFreeSpaceQuery([](const std::filesystem::path&) { return VolumeSpace{1000, 1000000}; });
    write(fileEntry("no room", file, kCloudTime), local("no room"));

    // The exact comparison also catches a partial or temporary file left behind by a refused copy.
    EXPECT_EQ(itemsBelow(local_.path()), (std::set<std::string>{"present"}));
    EXPECT_EQ(readFile(local("present")), "as it was");
    EXPECT_FALSE(hasRecord(local("present")));
    EXPECT_FALSE(hasRecord(local("absent")));
}

TEST_F(MirrorVFSTest, APresentFileIsReplacedOnlyWhenItHasNotChangedHere) {
    const test::CloudFile first = test::uploadFile("first version");
    const test::CloudFile second = test::uploadFile("second version, from the cloud");
    enum class Local { kAsDownloaded, kEditedLater, kEditedEarlier, kEqualWithoutRecord };
    // The cloud's second version is dated kCloudTime + 100. A local edit at + 200 is newer and
    // stays, one at + 50 is older and gives way, and an untouched download from kCloudTime is
    // replaced.
    const struct {
        const char* name;
        Local local;
        bool replaced;
    } cases[] = {
        {"as downloaded", Local::kAsDownloaded, true},
        {"edited after the cloud's change", Local::kEditedLater, false},
        {"edited before the cloud's change", Local::kEditedEarlier, true},
        {"same second, no record", Local::kEqualWithoutRecord, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path path = local(c.name);
        if (c.local == Local::kEqualWithoutRecord) {
            // Same size and same second as the cloud's version but different bytes, so a
            // comparison by size and time takes it for the finished download. The x characters
            // must therefore stay, and the file must gain a record.
            writeFile(path, std::string(second.content.size(), 'x'));  // a whole file: it gets a record
            setLocalTimes(path, kCloudTime + 100, kCloudTime + 100);
        } else {
            write(fileEntry(c.name, first, kCloudTime), path);
            ASSERT_EQ(readFile(path), first.content);
        }
        if (c.local == Local::kEditedLater || c.local == Local::kEditedEarlier) {
            writeFile(path, "a local edit the watcher has not reported");
            const std::int64_t when = c.local == Local::kEditedLater ? kCloudTime + 200 : kCloudTime + 50;
            // Has to follow the write, which stamps the file with the present time. Without it,
            // both edits would look newer than the cloud's change.
            setLocalTimes(path, when, when);
        }
        write(fileEntry(c.name, second, kCloudTime + 100), path);
        if (c.replaced) {
            EXPECT_EQ(readFile(path), second.content);
        } else {
            EXPECT_NE(readFile(path), second.content);
        }
        if (c.local == Local::kEqualWithoutRecord) {
            EXPECT_TRUE(hasRecord(path));
        }
    }
}

TEST_F(MirrorVFSTest, NoNameAndNoLinkLeadsOutOfTheFolder) {
    test::TempDir sentinel("mirror-sentinel");
    writeFile(sentinel.path() / "precious", "untouched");
    std::filesystem::create_directory_symlink(sentinel.path(), local("link"));
    // Joined to the mirror's folder, this climbs one level and comes down into a sibling with the
    // sentinel's name.
    const std::string climb = "../" + sentinel.path().filename().string();
    const test::CloudFile file = test::uploadFile("from another computer");

    // The two paths that pass through the link stand before the link itself, because the write to
    // "link" may replace it and they would then no longer lead to the sentinel. The explicit
    // length 8 keeps the zero byte inside the name; without it the string would end at "nul".
    const std::vector<std::filesystem::path> paths = {
        local("link/precious"),
        local("link/new"),
        local("link"),
        local(climb + "/precious"),
        local(climb + "/new"),
        local("a\\b/new"),
        local(".."),
        local("") / std::string("nul\0byte", 8),
        sentinel.path() / "precious",
    };
    for (const std::filesystem::path& path : paths) {
        SCOPED_TRACE(path.native());
        write(fileEntry(path.filename(), file, kCloudTime + 1000), path);
        // The file write uses the path itself and this one a folder below it, so the path is tried
        // both as the final name and as a parent that would have to be created or followed.
        write(folderEntry(path.filename()), path / "folder");
        remove(path, fileEntry(path.filename(), file, kCloudTime));
        remove(path, folderEntry(path.filename()));
        // Compared after each path and not once at the end, so the trace names the path that got
        // out.
        EXPECT_EQ(itemsBelow(sentinel.path()), (std::set<std::string>{"precious"}));
        EXPECT_EQ(readFile(sentinel.path() / "precious"), "untouched");
    }
    // The link itself may be replaced by the file; nothing else appeared in the folder.
    for (const std::string& item : itemsBelow(local_.path())) EXPECT_EQ(item, "link");
}

TEST_F(MirrorVFSTest, ACloudDeletionSparesWhatChangedHere) {
    const test::CloudFile file = test::uploadFile("synced content");
    const VFSEntryPtr d = folderEntry("d");
    const VFSEntryPtr sub = folderEntry("sub");
    // Through the mirror these inserts download the files and give them records, so the edits and
    // the removal below start from a synced state.
    tree_.insertRemoteEntry("/", d);
    tree_.insertRemoteEntry("/d", sub);
    tree_.insertRemoteEntry("/d", fileEntry("a.txt", file, kCloudTime));
    tree_.insertRemoteEntry("/d/sub", fileEntry("b.txt", file, kCloudTime));
    tree_.insertRemoteEntry("/d/sub", fileEntry("changed.txt", file, kCloudTime));
    tree_.insertRemoteEntry("/d/sub", fileEntry("gone.txt", file, kCloudTime));
    const VFSEntryPtr single = fileEntry("single.txt", file, kCloudTime);
    tree_.insertRemoteEntry("/", single);
    ASSERT_EQ(readFile(local("d/sub/changed.txt")), file.content);
    // Deleted behind the mirror's back: the file is gone while its record remains. The cloud's
    // deletion must clear that record too, although there is no file left to remove.
    std::filesystem::remove(local("d/sub/gone.txt"));
    writeFile(local("d/sub/changed.txt"), "edited here");
    writeFile(local("d/sub/unsynced.txt"), "never uploaded");
    ASSERT_TRUE(hasRecord(local("d/sub/gone.txt")));

    {
        std::lock_guard lock(tree_.treeLock());  // one merge
        // Applying an entry that the tree already holds takes it out again. For "d" this covers
        // everything below it, so its children need no calls of their own.
        tree_.applyRemoteEntry("/", d);
        tree_.applyRemoteEntry("/", single);
        mirror_->remoteMergeEnded();
    }

    // Both "d" and "d/sub" survive the deletion because they still hold files that were changed or
    // created here. The unchanged a.txt, b.txt and single.txt are gone.
    EXPECT_EQ(itemsBelow(local_.path()),
              (std::set<std::string>{"d", "d/sub", "d/sub/changed.txt", "d/sub/unsynced.txt"}));
    EXPECT_EQ(readFile(local("d/sub/changed.txt")), "edited here");
    // changed.txt stays on disk but loses its record, since the cloud no longer has a version it
    // could be matched with.
    for (const char* path : {"d/a.txt", "d/sub/b.txt", "d/sub/changed.txt", "d/sub/gone.txt", "single.txt"}) {
        EXPECT_FALSE(hasRecord(local(path))) << path;
    }
}

TEST_F(MirrorVFSTest, AFolderMovedInTheCloudMovesHereWithItsRecordsAndUnsyncedFiles) {
    const test::CloudFile file = test::uploadFile("synced content");
    const test::CloudFile changed = test::uploadFile("changed in the cloud with the move");
    syncedFolder("d", file);
    // A rename within a volume keeps the inode, while a fresh download creates a new file.
    // Comparing it after the merge tells a move from a second fetch, which the content alone could
    // not.
    const ino_t synced = test::localStatus(local("d/sub/b.txt")).st_ino;

    // The other computer moved "d" to "z/moved" and changed a.txt: one merge.
    VirtualFilesystem received;
    // Creates the entry in the received tree and then puts back the times from a copy made
    // beforehand. Otherwise the entries would carry the time of the test run, and b.txt would look
    // changed in the cloud.
    const auto put = [&](const std::string& path, const VFSEntryPtr& entry) {
        const VFSEntryPtr times = entry->copy();  // creation stamps the entry with the present time
        received.createEntry(path, kDefaultPermissions, entry);
        entry->mtime = times->mtime;
        entry->atime = times->atime;
        entry->nimboraTime = times->nimboraTime;
    };
    const VFSEntryPtr z = withUuid(folderEntry("z"), "z");
    z->nimboraTime = 3000;
    // The new name with the old uuid "d" is what makes this a move. With a fresh uuid it would be
    // a new folder beside a deleted one.
    const VFSEntryPtr moved = withUuid(folderEntry("moved"), "d");
    // Set before put(), which saves this value and restores it over the stamp that creation
    // leaves.
    moved->nimboraTime = 3000;
    put("/z", z);
    put("/z/moved", moved);
    put("/z/moved/sub", withUuid(folderEntry("sub"), "d/sub"));
    // The one file whose content and time differ from the local copy, so it has to be fetched
    // again inside the moved folder, while b.txt keeps its time and is just carried along.
    put("/z/moved/a.txt", withUuid(fileEntry("a.txt", changed, kCloudTime + 60), "d/a.txt"));
    put("/z/moved/sub/b.txt", withUuid(fileEntry("b.txt", file, kCloudTime), "d/sub/b.txt"));
    // Both trees use the same uuid for their root, so the merge can match the children below it.
    received.uuidSync().adoptChildren(tree_.folderUuid(), received);
    tree_.mergeFrom(received);

    EXPECT_EQ(itemsBelow(local_.path()),
              (std::set<std::string>{"z", "z/moved", "z/moved/a.txt", "z/moved/sub", "z/moved/sub/b.txt",
                                     "z/moved/sub/unsynced.txt"}));
    EXPECT_EQ(test::localStatus(local("z/moved/sub/b.txt")).st_ino, synced);  // moved, not fetched again
    EXPECT_EQ(readFile(local("z/moved/a.txt")), changed.content);
    EXPECT_EQ(readFile(local("z/moved/sub/unsynced.txt")), "never uploaded");
    EXPECT_TRUE(hasRecord(local("z/moved/sub/b.txt")));
    EXPECT_TRUE(hasRecord(local("z/moved/a.txt")));
    EXPECT_FALSE(hasRecord(local("d/sub/b.txt")));
    EXPECT_FALSE(hasRecord(local("d/a.txt")));
}

TEST_F(MirrorVFSTest, AMovedFolderIsClaimedOnlyByItsOwnWriteAndNeverReplacesAnything) {
    const test::CloudFile file = test::uploadFile("synced content");
    using Items = std::set<std::string>;
    // Paths relative to the folder looked at, with "" for the folder itself. An empty set thus
    // means that the folder does not exist, and {""} that it exists with nothing in it.
    const Items whole = {"", "/a.txt", "/sub", "/sub/b.txt", "/sub/unsynced.txt"};
    const Items movedWithNewFile = {"", "/a.txt", "/new.txt", "/sub", "/sub/b.txt", "/sub/unsynced.txt"};
    enum class Write { kFolderFirst, kFileFirst, kTargetTaken, kRefusedName, kOtherFolder };
    // In the third and fourth rows the move cannot take place, and the old folder then stays whole
    // instead of being deleted. In the last row the old path goes to a different folder, so the
    // synced files are removed and the unsynced one stays beside the new file.
    const struct {
        const char* name;
        Write write;
        Items old, target;  // what is then below the old path and the new one
    } cases[] = {
        {"the folder written first", Write::kFolderFirst, {}, movedWithNewFile},
        {"a new file in it written first", Write::kFileFirst, {}, movedWithNewFile},
        {"the target is taken here", Write::kTargetTaken, whole, {"", "/new.txt", "/theirs.txt"}},
        {"the target's name is refused", Write::kRefusedName, whole, {}},
        // Another folder at the old path: the removal runs before the merge writes into it.
        {"another folder at the old path",
         Write::kOtherFolder,
         {"", "/new.txt", "/sub", "/sub/unsynced.txt"},
         {}},
    };
    const auto below = [&](const std::string& name) {
        Items found;
        if (!std::filesystem::exists(local(name))) return found;
        found.insert("");
        for (const std::string& item : itemsBelow(local(name))) found.insert("/" + item);
        return found;
    };
    int row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one local folder, so each gets numbered names of its own: the first uses
        // old1 and target1, the fifth uses old5 for both.
        const std::string old = "old" + std::to_string(++row);
        const bool sameFolder = c.write != Write::kOtherFolder;
        const std::string target = sameFolder ? "target" + std::to_string(row) : old;
        const VFSEntryPtr folder = syncedFolder(old, file);
        if (c.write == Write::kTargetTaken) writeFile(local(target + "/theirs.txt"), "theirs");
        // Keeping the old uuid marks the same folder under a new path. "another" makes it a
        // stranger that must not claim the old folder's files.
        const VFSEntryPtr moved = withUuid(folderEntry(target), sameFolder ? old : "another");
        const VFSEntryPtr added = withUuid(fileEntry("new.txt", file, kCloudTime), old + "/new.txt");
        // Names the parent by uuid, so a file written before its folder's entry can still be
        // matched with the moved folder.
        added->parentUUID = moved->uuid;
        {
            std::lock_guard lock(tree_.treeLock());  // one merge, in the tracker's order
            tree_.applyRemoteEntry("/", folder);
            if (c.write == Write::kRefusedName) {
                // Goes straight to the mirror, which refuses the name because of the backslash. No
                // target is created, and the old folder is left unclaimed until the merge ends.
                write(moved, local("a\\b"));
            } else {
                if (sameFolder) tree_.moveDirectoryTree("/" + old, "/" + target);
                // The new file is written while its folder has no entry yet. The old folder must
                // still arrive whole at the target and not be shut out by a folder created just to
                // hold this file.
                if (c.write == Write::kFileFirst) tree_.insertRemoteEntry("/" + target, added);
                tree_.insertRemoteEntry("/", moved);
                if (c.write != Write::kFileFirst) tree_.insertRemoteEntry("/" + target, added);
            }
            mirror_->remoteMergeEnded();
        }

        EXPECT_EQ(below(old), c.old);
        // In the last row the target is the old path, which has just been compared, so the row
        // leaves its target set empty.
        if (sameFolder) {
            EXPECT_EQ(below(target), c.target);
        }
        // The synced file's record is where the file is; an unsynced file is never removed.
        const std::string holder = c.old == whole ? old : target;
        EXPECT_EQ(hasRecord(local(holder + "/sub/b.txt")), sameFolder);
        EXPECT_EQ(readFile(local(holder + "/sub/unsynced.txt")), "never uploaded");
    }
}

TEST_F(MirrorVFSTest, AnUnclaimedFolderRemovalRunsOnTheMirrorsThreadAfterItsMerge) {
    // A watcher that reports nothing within the test: the thread wakes only for the removal.
    mirror_ = std::make_shared<MirrorVFS>(local_.path(), tree_, DirWatcherSettings{std::chrono::hours(1)});
    // Replaces the fixture's mirror before anything is synced, so the records and the later
    // removal belong to the mirror that gets started.
    tree_.setMirror(mirror_);
    const test::CloudFile file = test::uploadFile("synced content");
    const VFSEntryPtr folder = syncedFolder("d", file);
    // The start's scan would take the unsynced file up: it comes once the scan (which adds the
    // probe) is done, and the watcher reports nothing of it within the test.
    std::filesystem::remove(local("d/sub/unsynced.txt"));
    writeFile(local("probe.txt"), "");
    mirror_->start();
    const auto scanned = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The probe turns up in the tree once the start's scan has taken it up. The time limit makes a
    // scan that never comes a failed assertion and not an endless wait.
    while (!tree_.getEntry("/probe.txt") && std::chrono::steady_clock::now() < scanned) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(tree_.getEntry("/probe.txt"));
    writeFile(local("d/sub/unsynced.txt"), "never uploaded");

    VirtualFilesystem received;
    // One millisecond later than the folder's own time, so the deletion counts as newer than the
    // entry it removes.
    received.uuidSync().recordDeletion("d", folder->nimboraTime + 1);
    received.uuidSync().adoptChildren(tree_.folderUuid(), received);
    {
        // The lock stays held over both checks, so they see what the merge left behind: the entry
        // is already out of the tree while the files are still on disk.
        std::lock_guard lock(tree_.treeLock());
        tree_.mergeFrom(received);
        EXPECT_FALSE(tree_.getEntry("/d"));
        EXPECT_TRUE(std::filesystem::exists(local("d/a.txt")));  // not removed on the merge's thread
    }
    // The removal runs on another thread at a moment the test cannot know, so it polls every 20
    // milliseconds for up to 30 seconds. If nothing is removed, the comparison below fails.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::filesystem::exists(local("d/a.txt")) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(itemsBelow(local_.path()),
              (std::set<std::string>{"d", "d/sub", "d/sub/unsynced.txt", "probe.txt"}));
    EXPECT_FALSE(hasRecord(local("d/sub/b.txt")));
    mirror_->stop();
}

TEST_F(MirrorVFSTest, AFolderDeletedByAPatchLeavesWithThePatch) {
    const test::CloudFile file = test::uploadFile("synced content");
    const VFSEntryPtr folder = syncedFolder("d", file);
    // A patch carries deletions as uuid and timestamp with no path, so the folder is found through
    // the index that syncedFolder() filled.
    NimboraDataStructures::UUIDFilesystemUpdate update;
    NimboraDataStructures::DeleteListEntry* deletion = update.add_deletelist();
    deletion->set_uuid("d");
    deletion->set_timestamp(folder->nimboraTime + 1);

    // The test neither ends a merge nor starts the mirror's thread, so applying the patch has to
    // finish the folder's removal by itself.
    tree_.applyRemoteUpdate(model::serializeMessage(update));

    EXPECT_FALSE(tree_.getEntry("/d"));
    // No later merge comes: what the cloud deleted is gone now, what changed here stays.
    EXPECT_EQ(itemsBelow(local_.path()), (std::set<std::string>{"d", "d/sub", "d/sub/unsynced.txt"}));
    EXPECT_FALSE(hasRecord(local("d/sub/b.txt")));
}

TEST_F(MirrorVFSTest, TheFolderMovesOnlyToANewAbsolutePathOutsideIt) {
    const test::CloudFile file = test::uploadFile("moved content");
    tree_.insertRemoteEntry("/", folderEntry("d"));
    tree_.insertRemoteEntry("/d", fileEntry("f.txt", file, kCloudTime));
    ASSERT_TRUE(hasRecord(local("d/f.txt")));
    test::TempDir elsewhere("mirror-elsewhere");
    std::filesystem::create_directory(elsewhere.path() / "empty folder");

    // In order: a relative path, a path inside the folder, the folder itself, an existing folder
    // even though it is empty, and the folder again by way of "..", which a plain comparison of
    // strings would miss.
    for (const std::string& refused : {std::string("relative/target"), local("inner").string(),
                                       local_.path().string(), (elsewhere.path() / "empty folder").string(),
                                       (local_.path() / ".." / local_.path().filename()).string()}) {
        mirror_->requestMove(refused);
        EXPECT_EQ(mirror_->localPath(), local_.path()) << refused;
        // Read after each refusal, since a move that was started and then given up could leave the
        // path unchanged and still lose files.
        EXPECT_EQ(readFile(local("d/f.txt")), file.content) << refused;
    }
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path() / "empty folder"));

    // Neither "new" nor "parents" exists, so the move has to create them.
    const std::filesystem::path target = elsewhere.path() / "new" / "parents" / "moved";
    mirror_->requestMove(target.string());
    EXPECT_EQ(mirror_->localPath(), target);
    EXPECT_FALSE(std::filesystem::exists(local_.path()));
    EXPECT_EQ(readFile(target / "d/f.txt"), file.content);
    // Records are looked up by path, so they must move with the files: the new path has one and
    // the old path has none. local() still builds paths below the old folder here.
    EXPECT_TRUE(hasRecord(target / "d/f.txt"));
    EXPECT_FALSE(hasRecord(local("d/f.txt")));
    std::filesystem::rename(target, local_.path());  // for the folder's own clean-up
}

}  // namespace
}  // namespace nimbora
