// The mirror's start-up scans of a sync and of a backup folder: each row of their decisions with
// the file, entry and record before and after and what went up to the service; changes made on
// either side while the mirror was stopped; names and links that must not lead out; a stop in the
// middle of a long scan.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/blockstore/UuidRecordStore.h"
#include "core/runtime/SafeSingleton.h"
#include "core/runtime/TimeUtils.h"
#include "core/session/ConfigStore.h"
#include "core/vfs/ConflictName.h"
#include "core/vfs/MirrorVFS.h"
#include "tests/support/stores/CoreMessageRecorder.h"
#include "tests/vfs/MirrorTestSupport.h"

namespace nimbora {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::readFile;
using test::setLocalTimes;
using test::VfsTestService;
using test::writeFile;

// checkRows writes this into the tree's header before it runs the backup scan.
constexpr std::int32_t kBackupFolder = 5;
// The default content of synced(). Entries changed "in the cloud" keep these blocks, so a file
// holding this text after a local edit can only have been downloaded.
const std::string kCloudContent = "the content both sides agreed on";

// Everything below `folder`, as relative paths.
std::set<std::string> itemsIn(const std::filesystem::path& folder) {
    // Folders are listed as well as files. The iterator does not follow links to directories, so a
    // link counts as one item and what it points to stays out.
    std::set<std::string> found;
    for (const auto& item : std::filesystem::recursive_directory_iterator(folder)) {
        found.insert(item.path().lexically_relative(folder).string());
    }
    return found;
}

// How the row's file, entry and record stand before the scan; each starts from a file that
// agrees with its entry and record.
enum class Before {
    kAgreeing,
    kAgreeingWithinTheSecond,  // the local time a fraction of a second past the entry's
    kIgnoredName,
    kMissingNoRecord,
    kMissingEntryUnchanged,
    kMissingEntryChangedBeforeTheDeletion,
    kMissingEntryChangedAfterTheDeletion,
    kNewerHere,
    kOlderHere,
    kSameSecondOtherSize,
    kNoRecordNewerHere,
    kNoRecordOlderHere,
    kNoRecordSameSecond,
    kBothChangedCloudLater,
    kDeletedInCloudUnchangedHere,
    kDeletedInCloudChangedHere,
    kNewHere,
    kLeftoverDownload,
};

// What the local file holds after the scan: the text it had just before it, the row's own edit, or
// kCloudContent.
enum class File { kGone, kAsBefore, kEditedHere, kFromCloud };

// One decision of the scan: the state before it, then what must be left. The name is also the
// file's name in the folder, except for the two rows whose outcome depends on a special name, so
// it has to be unique within a table.
struct Row {
    const char* name;
    Before before;
    File file;
    bool entry;
    bool record;
    bool uploaded;
};

class MirrorScanTest : public test::MirrorFolderTest {
  protected:
    void SetUp() override {
        MirrorFolderTest::SetUp();
        // Most tests call a scan directly on their own thread and check as soon as it returns;
        // start() is used only where the thread itself is under test.
        mirror_ = std::make_shared<MirrorVFS>(local_.path(), tree_, DirWatcherSettings{50ms});
        tree_.setMirrored(true);
        tree_.setMirror(mirror_);
    }

    // A file of the tree and its local copy, agreeing at `syncedTime_`.
    VFSEntryPtr synced(const std::string& relative, const std::string& content = kCloudContent) {
        writeFile(local(relative), content);
        setLocalTimes(local(relative), syncedTime_, syncedTime_);
        VFSEntryPtr entry = tree_.syncAdd(local(relative), "/" + relative, true);
        EXPECT_TRUE(entry) << relative;
        if (entry) saveUuidElkEntry(local(relative), *entry, tree_.folderUuid());  // with its change time
        return entry;
    }

    // The time is set after writing, because writing would move it to now.
    void editHere(const std::string& relative, const std::string& content, std::int64_t time) {
        writeFile(local(relative), content);
        setLocalTimes(local(relative), time, time);
    }

    // Brings one file into the row's starting state. Apart from the new file and the leftover
    // download, which have neither entry nor record, each row starts from an agreeing file and
    // changes only what its name says.
    void prepare(const Row& row, const std::string& name) {
        // Unique to the test: the service keeps the blocks of earlier tests.
        const std::string edited = "edited here: " + name + " in " + local_.path().filename().native();
        if (row.before == Before::kNewHere) {
            editHere(name, edited, syncedTime_);
            return;
        }
        if (row.before == Before::kLeftoverDownload) {
            writeFile(local(name), "half a download");
            return;
        }
        const VFSEntryPtr entry = synced(name);
        ASSERT_TRUE(entry);
        ASSERT_TRUE(hasRecord(local(name)));
        // Plays a change made on another computer. mtime counts seconds and nimboraTime
        // milliseconds, so 5 moves them by 5 and 5000. The blocks stay the same, so a download
        // still gives kCloudContent.
        const auto changeEntry = [&](std::int64_t seconds) {
            std::lock_guard lock(tree_.treeLock());
            entry->mtime += seconds;
            entry->nimboraTime += static_cast<std::uint64_t>(seconds * 1000);
        };
        switch (row.before) {
            case Before::kAgreeingWithinTheSecond: {
                // The first element is the access time, the second the modification time, here 0.6
                // s past the entry's whole second. Compared with its fraction, the file would seem
                // newer and go up needlessly.
                const timespec times[2] = {{syncedTime_, 0}, {syncedTime_, 600000000}};
                ASSERT_EQ(::utimensat(AT_FDCWD, local(name).c_str(), times, 0), 0);
                break;
            }
            // Without a record nothing says the file was ever here, so its absence means new in
            // the cloud, not deleted here.
            case Before::kMissingNoRecord:
                removeUuidElkEntry(local(name), tree_.folderUuid());
                std::filesystem::remove(local(name));
                break;
            // The record stays behind and tells that the file was here, which makes its absence a
            // deletion.
            case Before::kMissingEntryUnchanged:
                std::filesystem::remove(local(name));
                break;
            // mtime moves on, so the entry no longer matches its record, but the change time goes
            // back 5000 ms, to before the deletion made just now. The deletion is the later change
            // and wins.
            case Before::kMissingEntryChangedBeforeTheDeletion: {
                std::filesystem::remove(local(name));
                std::lock_guard lock(tree_.treeLock());
                entry->mtime += 5;
                entry->nimboraTime -= 5000;
                break;
            }
            case Before::kMissingEntryChangedAfterTheDeletion:
                std::filesystem::remove(local(name));
                // The change time now lies about 5 s past the deletion, so the cloud's change is
                // the later one and the file has to come back.
                changeEntry(5);
                break;
            case Before::kNewerHere:
                editHere(name, edited, laterTime_);
                break;
            case Before::kOlderHere:
                // Older than the entry, yet different from the record: that difference marks a
                // change made here, even though the time went backwards.
                editHere(name, edited, syncedTime_ - 100);
                break;
            case Before::kSameSecondOtherSize:
                editHere(name, edited + ", and longer than before", syncedTime_);
                break;
            case Before::kNoRecordNewerHere:
                removeUuidElkEntry(local(name), tree_.folderUuid());
                editHere(name, edited, laterTime_);
                break;
            case Before::kNoRecordOlderHere:
                removeUuidElkEntry(local(name), tree_.folderUuid());
                editHere(name, edited, syncedTime_ - 100);
                break;
            // File and entry still agree in time and size; only the record is missing, and the
            // scan has to write it again without an upload.
            case Before::kNoRecordSameSecond:
                removeUuidElkEntry(local(name), tree_.folderUuid());
                break;
            case Before::kBothChangedCloudLater:
                // The two times point in opposite directions. The entry's mtime becomes about now
                // - 800 s, earlier than the local file's now + 100 s, but its change time becomes
                // about now + 200 s. The cloud wins by the change time; comparing mtime would pick
                // the local file.
                changeEntry(200);
                editHere(name, edited, laterTime_);
                break;
            case Before::kDeletedInCloudUnchangedHere:
                // Only the entry goes. The local file and its record stay, and the record is what
                // tells this row from a file newly made here.
                tree_.syncDelete("/" + name);
                break;
            case Before::kDeletedInCloudChangedHere:
                tree_.syncDelete("/" + name);
                editHere(name, edited, laterTime_);
                break;
            default:
                break;
        }
    }

    // Scans after each row's preparation and checks the row.
    void checkRows(const std::vector<Row>& rows, bool backup) {
        if (backup) {
            std::lock_guard lock(tree_.treeLock());
            tree_.header().folderType = kBackupFolder;
        }
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            // The scan judges these two by their names, so they cannot use the row's title.
            const std::string name = row.before == Before::kIgnoredName        ? ".DS_Store"
                                     : row.before == Before::kLeftoverDownload ? "half.nimboratemp"
                                                                               : row.name;
            prepare(row, name);
            // Read after the preparation; a missing file gives an empty string, which is never
            // compared because such a row does not expect kAsBefore.
            const std::string contentBefore =
                std::filesystem::exists(local(name)) ? readFile(local(name)) : std::string();
            const std::uint64_t startedAt = static_cast<std::uint64_t>(currentTimeMillis(true));
            const std::size_t putsBefore = VfsTestService::commandCount("PUT");

            if (backup) {
                mirror_->scanBackupFolder();
            } else {
                mirror_->scanSyncFolder();
            }

            // Any number of PUT requests counts as uploaded, so the check does not depend on how
            // many a file needs.
            EXPECT_EQ(VfsTestService::commandCount("PUT") > putsBefore, row.uploaded);
            const bool present = std::filesystem::exists(local(name));
            EXPECT_EQ(present, row.file != File::kGone);
            // Only the beginning is compared, since prepare() appends the folder's name and
            // sometimes more: "edited here: newer here" matches "edited here: newer here in" and
            // whatever follows. For kGone the value is not used.
            const std::string expected = row.file == File::kAsBefore    ? contentBefore
                                         : row.file == File::kFromCloud ? kCloudContent
                                                                        : "edited here: " + name;
            if (present) {
                EXPECT_EQ(readFile(local(name)).substr(0, expected.size()), expected);
            }

            const VFSEntryPtr entry = tree_.getEntry("/" + name);
            EXPECT_EQ(entry != nullptr, row.entry);
            SyncRecord record;
            // Checked for rows without an entry too, so a record left behind by a deletion fails
            // the row.
            EXPECT_EQ(readUuidElkEntry(local(name), tree_.folderUuid(), record), row.record);
            if (!entry || !row.record) continue;
            std::lock_guard lock(tree_.treeLock());
            // Both sides and the record agree again.
            EXPECT_TRUE(entryMatchesRecord(*entry, record));
            EXPECT_EQ(entry->size, std::filesystem::file_size(local(name)));
            // Whole seconds only, so the file 0.6 s past its entry passes as well.
            EXPECT_EQ(entry->mtime, test::localStatus(local(name)).st_mtim.tv_sec);
            EXPECT_EQ(record.nimboraTime, entry->nimboraTime);
            if (row.before == Before::kOlderHere) {
                EXPECT_GE(entry->nimboraTime, startedAt);  // the latest change
            }
        }
    }

    // The local time of files that agree with their entries, and a later local change: later than
    // the change time the tree gave their entries when they went up.
    const std::int64_t syncedTime_ = std::time(nullptr) - 1000;
    const std::int64_t laterTime_ = std::time(nullptr) + 100;
    std::shared_ptr<MirrorVFS> mirror_;
};

// Two outcomes are easy to misread. "no record, cloud newer" takes the cloud's file and still
// uploads, because the local one is kept under a conflict name and goes up; "both changed, cloud
// later" has a record and uploads nothing. The ignored name loses the entry and record it was
// given, while its file stays.
TEST_F(MirrorScanTest, SyncFolderRows) {
    checkRows(
        {
            // The tree's entries.
            {"agreeing", Before::kAgreeing, File::kAsBefore, true, true, false},
            {"within the second", Before::kAgreeingWithinTheSecond, File::kAsBefore, true, true, false},
            {"ignored name", Before::kIgnoredName, File::kAsBefore, false, false, false},
            {"new in the cloud", Before::kMissingNoRecord, File::kFromCloud, true, true, false},
            {"deleted here", Before::kMissingEntryUnchanged, File::kGone, false, false, false},
            {"deleted here after a cloud change", Before::kMissingEntryChangedBeforeTheDeletion, File::kGone,
             false, false, false},
            {"cloud change after the deletion", Before::kMissingEntryChangedAfterTheDeletion,
             File::kFromCloud, true, true, false},
            {"newer here", Before::kNewerHere, File::kEditedHere, true, true, true},
            {"older copy put back", Before::kOlderHere, File::kEditedHere, true, true, true},
            {"same second, other size", Before::kSameSecondOtherSize, File::kEditedHere, true, true, true},
            {"no record, newer here", Before::kNoRecordNewerHere, File::kEditedHere, true, true, true},
            {"no record, cloud newer", Before::kNoRecordOlderHere, File::kFromCloud, true, true, true},
            {"no record, same second", Before::kNoRecordSameSecond, File::kAsBefore, true, true, false},
            {"both changed, cloud later", Before::kBothChangedCloudLater, File::kFromCloud, true, true,
             false},
            // Local items the tree lacks.
            {"deleted in the cloud", Before::kDeletedInCloudUnchangedHere, File::kGone, false, false, false},
            {"deleted in the cloud, changed here", Before::kDeletedInCloudChangedHere, File::kEditedHere,
             true, true, true},
            {"new here", Before::kNewHere, File::kEditedHere, true, true, true},
            {"leftover download", Before::kLeftoverDownload, File::kGone, false, false, false},
        },
        false);
}

// "deleted in the cloud" returns to the tree without a PUT, as the service still holds the blocks
// of that content. The leftover download stays on disk, unlike in a sync folder, but does not
// enter the tree. A file missing here loses its entry even if the cloud changed it later.
TEST_F(MirrorScanTest, BackupFolderRows) {
    // The local side always wins: nothing is downloaded or deleted here.
    checkRows(
        {
            {"agreeing", Before::kAgreeing, File::kAsBefore, true, true, false},
            {"ignored name", Before::kIgnoredName, File::kAsBefore, false, false, false},
            {"missing, no record", Before::kMissingNoRecord, File::kGone, false, false, false},
            {"deleted here", Before::kMissingEntryUnchanged, File::kGone, false, false, false},
            {"cloud change after the deletion", Before::kMissingEntryChangedAfterTheDeletion, File::kGone,
             false, false, false},
            {"newer here", Before::kNewerHere, File::kEditedHere, true, true, true},
            {"older copy put back", Before::kOlderHere, File::kEditedHere, true, true, true},
            {"no record, cloud newer", Before::kNoRecordOlderHere, File::kEditedHere, true, true, true},
            {"no record, same second", Before::kNoRecordSameSecond, File::kAsBefore, true, true, false},
            {"both changed, cloud later", Before::kBothChangedCloudLater, File::kEditedHere, true, true,
             true},
            {"deleted in the cloud", Before::kDeletedInCloudUnchangedHere, File::kAsBefore, true, true,
             false},
            {"new here", Before::kNewHere, File::kEditedHere, true, true, true},
            {"leftover download", Before::kLeftoverDownload, File::kAsBefore, false, false, false},
        },
        true);
}

TEST_F(MirrorScanTest, AFileMadeHereAndOneOfItsNameFromAnotherComputerBothStay) {
    // Leaves one record in the folder, so that it still counts as mirrored before when the row's
    // own record is removed.
    ASSERT_TRUE(synced("mirrored before.txt"));
    struct Case {
        const char* name;
        bool hereLater;
    };
    for (const Case& row : {Case{"here later.txt", true}, Case{"cloud later.txt", false}}) {
        SCOPED_TRACE(row.name);
        // The cloud's file came from another computer while this one was stopped: no record here.
        const VFSEntryPtr cloud = synced(row.name);
        ASSERT_TRUE(cloud);
        removeUuidElkEntry(local(row.name), tree_.folderUuid());
        const std::string here =
            std::string("made here: ") + row.name + " in " + local_.path().filename().native();
        // Either 100 s ahead of now, later than the cloud's change, or 1100 s before now, earlier
        // than it.
        const std::int64_t hereTime = row.hereLater ? laterTime_ : syncedTime_ - 100;
        editHere(row.name, here, hereTime);
        // The name is built from the change time of the file that loses: the entry's own, or the
        // local time turned into milliseconds and shifted to the server's clock. It is worked out
        // before the scan, which may change the entry.
        const std::string aside = conflictName(
            row.name, false,
            row.hereLater ? cloud->nimboraTime
                          : static_cast<std::uint64_t>(hereTime * 1000 + serverClockOffset.load()),
            1);
        const std::size_t putsBefore = VfsTestService::commandCount("PUT");

        mirror_->scanSyncFolder();

        // The later keeps the name; the other stays beside it, in the tree and gone up.
        EXPECT_EQ(readFile(local(row.name)), row.hereLater ? here : kCloudContent);
        ASSERT_TRUE(std::filesystem::exists(local(aside))) << aside;
        EXPECT_EQ(readFile(local(aside)), row.hereLater ? kCloudContent : here);
        EXPECT_GT(VfsTestService::commandCount("PUT"), putsBefore);
        for (const std::string& name : {std::string(row.name), aside}) {
            const VFSEntryPtr entry = tree_.getEntry("/" + name);
            ASSERT_TRUE(entry) << name;
            EXPECT_TRUE(hasRecord(local(name))) << name;
            EXPECT_EQ(entry->size, std::filesystem::file_size(local(name))) << name;
        }
        // The cloud's entry keeps its uuid wherever its file ends up: under the conflict name when
        // the local file is later, under the plain name otherwise.
        EXPECT_EQ(tree_.getEntry("/" + (row.hereLater ? aside : std::string(row.name)))->uuid, cloud->uuid);
    }
}

// The folder cannot be removed as a whole on the strength of its own record: the scan has to look
// at each file below it, delete the unchanged ones and keep the folders that lead to the changed
// one.
TEST_F(MirrorScanTest, AChangedFileDeepUnderACloudDeletedFolderSurvivesAndReturns) {
    ASSERT_TRUE(synced("d/x.txt"));
    ASSERT_TRUE(synced("d/a/b/deep.txt"));
    ASSERT_TRUE(synced("d/a/other.txt"));
    tree_.syncDelete("/d");  // while stopped, the cloud deleted the folder
    editHere("d/a/b/deep.txt", "changed here meanwhile", laterTime_);

    mirror_->scanSyncFolder();

    // "d/x.txt" and "d/a/other.txt" are gone, but every folder above the survivor is still there.
    EXPECT_EQ(itemsIn(local_.path()), (std::set<std::string>{"d", "d/a", "d/a/b", "d/a/b/deep.txt"}));
    EXPECT_EQ(readFile(local("d/a/b/deep.txt")), "changed here meanwhile");
    const VFSEntryPtr deep = tree_.getEntry("/d/a/b/deep.txt");
    ASSERT_TRUE(deep);
    EXPECT_EQ(deep->mtime, laterTime_);
    EXPECT_TRUE(hasRecord(local("d/a/b/deep.txt")));
    EXPECT_FALSE(tree_.getEntry("/d/x.txt"));
    EXPECT_FALSE(hasRecord(local("d/x.txt")));
    EXPECT_FALSE(hasRecord(local("d/a/other.txt")));
}

TEST_F(MirrorScanTest, AFolderDeletedHereTakesItsRecordsAlong) {
    ASSERT_TRUE(synced("d/f.txt"));
    ASSERT_TRUE(synced("d/sub/g.txt"));
    std::filesystem::remove_all(local("d"));

    mirror_->scanSyncFolder();
    EXPECT_FALSE(tree_.getEntry("/d"));
    // The folders' own records are checked too, not just those of the files.
    for (const char* path : {"d", "d/f.txt", "d/sub", "d/sub/g.txt"})
        EXPECT_FALSE(hasRecord(local(path))) << path;

    // The same file brought back later is new here, not a file the cloud deleted.
    editHere("d/f.txt", kCloudContent, syncedTime_);
    // The file has the very time and content its old record described. Had that record stayed, the
    // scan would see an unchanged file without an entry, take it for deleted in the cloud and
    // remove it.
    mirror_->scanSyncFolder();
    EXPECT_TRUE(std::filesystem::exists(local("d/f.txt")));
    EXPECT_TRUE(tree_.getEntry("/d/f.txt"));
}

TEST_F(MirrorScanTest, AFolderDeletedHereKeepsWhatTheCloudChangedSinceInEitherVisitOrder) {
    // The tree pass visits folders in the table's hash order: a folder that comes before the root
    // and one that comes after it.
    const auto folderFirst = [&](const std::string& folder) {
        // Whichever of the two keys comes up first decides, so the answer holds for the table as
        // it stands at this moment.
        for (const auto& [dir, names] : tree_.directories()) {
            if (dir.spelling() == "/") return false;
            if (dir.spelling() == "/" + folder) return true;
        }
        return false;
    };
    for (const bool wanted : {true, false}) {
        SCOPED_TRACE(wanted ? "the folder visited before the root" : "the root visited first");
        std::string folder;
        // Where a name lands in the table cannot be chosen, so names are tried until one falls on
        // the wanted side of the root. The loop ends at the first match, and no further folder is
        // added that could change the order. Names that did not fit stay behind in full agreement.
        for (int candidate = 0; candidate < 64 && folder.empty(); ++candidate) {
            const std::string name = (wanted ? "first" : "later") + std::to_string(candidate);
            ASSERT_TRUE(synced(name + "/edited.txt"));
            ASSERT_TRUE(synced(name + "/sub/untouched.txt"));
            if (folderFirst(name) == wanted) folder = name;
        }
        ASSERT_FALSE(folder.empty());
        // Deleted here while stopped; meanwhile another computer edited a file in place, which
        // changes the folder's change time only.
        std::filesystem::remove_all(local(folder));
        {
            std::lock_guard lock(tree_.treeLock());
            const VFSEntryPtr edited = tree_.getEntry("/" + folder + "/edited.txt");
            // Five seconds on the file's two times, 5000 ms on the folder's change time alone.
            // "sub" and its file keep their old times and so count as older than the deletion.
            edited->mtime += 5;
            edited->nimboraTime += 5000;
            tree_.getEntry("/" + folder)->nimboraTime += 5000;
        }

        mirror_->scanSyncFolder();

        // The folder was removed as a whole, so it has to be made again before the file can be
        // downloaded into it.
        EXPECT_EQ(readFile(local(folder + "/edited.txt")), kCloudContent);
        EXPECT_TRUE(tree_.getEntry("/" + folder + "/edited.txt"));
        EXPECT_TRUE(hasRecord(local(folder + "/edited.txt")));
        // What did not change since goes as deleted.
        EXPECT_FALSE(tree_.getEntry("/" + folder + "/sub/untouched.txt"));
        EXPECT_FALSE(std::filesystem::exists(local(folder + "/sub/untouched.txt")));
    }
}

// The events move everything from "d" to "e" in the tree, after which the disk goes back to "d".
// The scan then finds "e" missing with its records and "d" present without entries.
TEST_F(MirrorScanTest, AFolderRenamedAwayAndBackWhileStoppedKeepsItsFiles) {
    ASSERT_TRUE(synced("d/f.txt"));
    ASSERT_TRUE(synced("d/sub/g.txt", "another file"));
    // Renamed while watched (a deletion and a creation), renamed back while stopped.
    std::filesystem::rename(local("d"), local("e"));
    // This has to take the records under "d" along. If they stayed, the files renamed back would
    // match them, pass for deleted in the cloud and be removed from disk.
    mirror_->handleEvent(DirWatcherEvent{DirWatchEventType::DELETE, local_.path(), "d"});
    mirror_->handleEvent(DirWatcherEvent{DirWatchEventType::CREATE, local_.path(), "e"});
    // Parents come before their contents, "e/sub" before "e/sub/g.txt".
    for (const char* created : {"e/f.txt", "e/sub", "e/sub/g.txt"}) {
        mirror_->handleEvent(DirWatcherEvent{DirWatchEventType::CREATE, local(created).parent_path(),
                                             local(created).filename()});
    }
    ASSERT_TRUE(tree_.getEntry("/e/sub/g.txt"));
    std::filesystem::rename(local("e"), local("d"));

    mirror_->scanSyncFolder();

    EXPECT_EQ(readFile(local("d/f.txt")), kCloudContent);
    EXPECT_EQ(readFile(local("d/sub/g.txt")), "another file");
    EXPECT_TRUE(tree_.getEntry("/d/f.txt"));
    EXPECT_TRUE(tree_.getEntry("/d/sub/g.txt"));
    EXPECT_FALSE(tree_.getEntry("/e"));
    EXPECT_TRUE(hasRecord(local("d/sub/g.txt")));
    EXPECT_FALSE(hasRecord(local("e/sub/g.txt")));
}

TEST_F(MirrorScanTest, TheTreesSpellingIsMirrored) {
    const VFSEntryPtr entry = synced("c.txt");
    ASSERT_TRUE(entry);
    // Dated later than the entry, so it would win and go up if the scan took it for the tree's
    // "c.txt". Like the test's other checks, this needs a file system that tells case apart.
    editHere("C.txt", "another file beside it", laterTime_);
    const std::size_t putsBefore = VfsTestService::commandCount("PUT");

    mirror_->scanSyncFolder();

    EXPECT_EQ(VfsTestService::commandCount("PUT"), putsBefore);
    // The other spelling finds the same entry, since the tree ignores case when it looks up a
    // path; that is why the second file cannot have an entry of its own.
    EXPECT_EQ(tree_.getEntry("/C.txt"), entry);
    EXPECT_EQ(entry->name, "c.txt");
    EXPECT_EQ(readFile(local("C.txt")), "another file beside it");
    EXPECT_EQ(readFile(local("c.txt")), kCloudContent);
}

TEST_F(MirrorScanTest, NoLinkOrNameLeadsOutOfTheFolder) {
    test::TempDir sentinel("mirror-scan-sentinel");
    writeFile(sentinel.path() / "precious", "untouched");
    // Entries are made while "link" is an ordinary folder; afterwards a link to the sentinel
    // folder takes its place on disk.
    ASSERT_TRUE(synced("link/precious"));
    ASSERT_TRUE(synced("link/new"));
    std::filesystem::remove_all(local("link"));
    std::filesystem::create_directory_symlink(sentinel.path(), local("link"));
    // Without records both files look new in the cloud, the case in which the scan downloads. A
    // path followed through the link would then write into the sentinel folder.
    removeUuidElkEntry(local("link/precious"), tree_.folderUuid());
    removeUuidElkEntry(local("link/new"), tree_.folderUuid());
    // The name holds a single backslash, an ordinary character in a POSIX file name but a
    // separator to the tree, which would make it a file "name" in a folder "bad".
    writeFile(local("bad\\name"), "a local name the tree would split");

    mirror_->scanSyncFolder();

    // "new" would show up here if it had been downloaded through the link.
    EXPECT_EQ(itemsIn(sentinel.path()), (std::set<std::string>{"precious"}));
    EXPECT_EQ(readFile(sentinel.path() / "precious"), "untouched");
    EXPECT_TRUE(tree_.getEntry("/link/precious"));  // neither downloaded through the link nor deleted
    EXPECT_FALSE(tree_.getEntry("/bad\\name"));
    EXPECT_FALSE(tree_.getEntry("/bad"));
}

TEST_F(MirrorScanTest, AnUndecodableRecordDeletesNothing) {
    ASSERT_TRUE(synced("kept here.txt"));
    ASSERT_TRUE(synced("kept in the cloud.txt"));
    // With readable records both files would be deleted: this one on disk, as deleted in the
    // cloud, and the other in the tree, as deleted here.
    tree_.syncDelete("/kept here.txt");
    std::filesystem::remove(local("kept in the cloud.txt"));
    const std::optional<UuidRecordStore> store = SafeSingleton<ConfigStore>::instance()->accountRecordStore();
    ASSERT_TRUE(store);
    for (const char* path : {"kept here.txt", "kept in the cloud.txt"}) {
        // Replaces the good record under the same name. A record that cannot be decoded has to
        // count as none, and without a record neither side's absence proves a deletion.
        store->writeElkRecord(syncRecordName(local(path)), "not a record", tree_.folderUuid());
    }

    mirror_->scanSyncFolder();

    EXPECT_TRUE(std::filesystem::exists(local("kept here.txt")));
    EXPECT_TRUE(tree_.getEntry("/kept here.txt"));                       // added again
    EXPECT_EQ(readFile(local("kept in the cloud.txt")), kCloudContent);  // downloaded again
    EXPECT_TRUE(tree_.getEntry("/kept in the cloud.txt"));
}

TEST_F(MirrorScanTest, TheThreadScansBeforeItWatches) {
    ASSERT_TRUE(synced("deleted while stopped.txt"));
    const VFSEntryPtr older = synced("older copy.txt");
    std::filesystem::remove(local("deleted while stopped.txt"));
    editHere("older copy.txt", "an older copy put back", syncedTime_ - 100);
    editHere("new.txt", "made while stopped", syncedTime_);

    mirror_->start();
    EXPECT_TRUE(eventually([&] { return tree_.getEntry("/new.txt") != nullptr; }));
    // Checked without waiting: the scan goes through the tree's entries before it adds new local
    // files, so the deletion is done once "new.txt" has appeared.
    EXPECT_FALSE(tree_.getEntry("/deleted while stopped.txt"));
    std::uint64_t scanned = 0;
    {
        std::lock_guard lock(tree_.treeLock());
        // The scan gave this entry a change time of its own when it took the older copy. Handling
        // the same file again would give it a newer one, which the comparison below would show.
        scanned = older->nimboraTime;
    }
    // The watcher then reports only what follows: not the scan's own work again.
    writeFile(local("live.txt"), "made while watched");
    EXPECT_TRUE(eventually([&] { return tree_.getEntry("/live.txt") != nullptr; }));
    {
        std::lock_guard lock(tree_.treeLock());
        EXPECT_EQ(older->nimboraTime, scanned);
    }
    mirror_->stop();
}

TEST_F(MirrorScanTest, AnEditMadeWhileTheScanRunsGoesUp) {
    ASSERT_TRUE(synced("agreeing.txt"));
    const std::string unique = local_.path().filename().native();
    editHere("new.txt", "made while stopped in " + unique, syncedTime_);
    // The scan's upload of the new file, after the tree's entries, is slow.
    VfsTestService::service().hookDelay("PUT", 3.0);
    const std::size_t putsBefore = VfsTestService::commandCount("PUT");

    mirror_->start();
    // The first PUT belongs to "new.txt", so by now the scan has passed "agreeing.txt", and the
    // delay keeps it busy while the edit below is made. The edit is lost unless changes made
    // during the scan are followed up after it.
    ASSERT_TRUE(eventually([&] { return VfsTestService::commandCount("PUT") > putsBefore; }));
    editHere("agreeing.txt", "edited while the scan runs in " + unique, laterTime_);

    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(tree_.treeLock());
        const VFSEntryPtr entry = tree_.getEntry("/agreeing.txt");
        // The entry exists from the start, so its presence proves nothing; only the new mtime
        // shows that the edit was taken.
        return entry && entry->mtime == laterTime_;
    }));
    mirror_->stop();
}

TEST_F(MirrorScanTest, ATreeTooDeepForAManifestIsLeftAloneReportedOnceAndTheFolderStillStops) {
    test::CoreMessageRecorder messages;
    const std::string unique = local_.path().filename().native();
    std::string deep;
    // Gives "l1/l2/" and so on down to "l70/", six folders deeper than the tree takes.
    for (int level = 1; level <= 70; ++level) deep += "l" + std::to_string(level) + "/";
    std::filesystem::create_directories(local(deep));
    writeFile(local(deep + "bottom.txt"), "at the bottom of " + unique);
    writeFile(local("top.txt"), "at the top of " + unique);

    mirror_->start();
    ASSERT_TRUE(eventually([&] { return tree_.getEntry("/top.txt") != nullptr; }));
    // The rest keeps syncing, at the start and after it.
    writeFile(local("l1/later.txt"), "made later in " + unique);
    EXPECT_TRUE(eventually([&] { return tree_.getEntry("/l1/later.txt") != nullptr; }));
    std::string held;
    // Builds the path of the deepest folder that is still held, "/l1" down to "/l64"; "l65" is the
    // first one left out.
    for (int level = 1; level <= 64; ++level) held += "/l" + std::to_string(level);
    EXPECT_TRUE(tree_.getEntry(held));
    EXPECT_FALSE(tree_.getEntry(held + "/l65"));

    EXPECT_NO_THROW(tree_.unmount(false));
    // Exactly one message, although the folder stayed too deep through the scan, the later change
    // and the unmount. Reporting it at each pass would raise the count.
    EXPECT_EQ(messages.count(CoreMessage::FolderTooDeep), 1u);
    // Nothing of it was taken for deleted.
    EXPECT_EQ(readFile(local(deep + "bottom.txt")), "at the bottom of " + unique);
}

TEST_F(MirrorScanTest, AStopEndsALongScanPromptly) {
    constexpr int kFiles = 10000;
    // 100 folders of 100 empty files each give the 10000 of kFiles.
    for (int folder = 0; folder < 100; ++folder) {
        const std::filesystem::path dir = local("many/" + std::to_string(folder));
        std::filesystem::create_directories(dir);
        for (int file = 0; file < 100; ++file) {
            const int descriptor =
                ::open((dir / std::to_string(file)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            ASSERT_GE(descriptor, 0);
            ::close(descriptor);
        }
    }
    mirror_->start();
    // The scan holds the tree lock: its progress shows in the activity count only.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // Reads an atomic counter instead of the tree: waiting for the tree lock would block until the
    // scan is over, and the stop would come too late to test anything.
    while (mirrorActivityCount().load() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_GT(mirrorActivityCount().load(), 0);
    // Lets the scan get into the files, so that the stop meets it at work and not at its first
    // step.
    std::this_thread::sleep_for(30ms);

    const auto stopping = std::chrono::steady_clock::now();
    mirror_->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 5s);
    std::size_t added = 0;
    std::lock_guard lock(tree_.treeLock());  // released by the scan
    // Folder entries are counted along with the files, so a finished scan would give 10000 + 100 +
    // 1 = 10101. A sum below 10000 therefore shows that it was cut short.
    for (const auto& [dir, names] : tree_.directories()) added += names.size();
    EXPECT_LT(added, static_cast<std::size_t>(kFiles));
}

}  // namespace
}  // namespace nimbora
