// Local changes reported by the directory watcher, carried into the tree by the mirror: each
// event row with its file, entry and record before and after, case-only renames and collisions,
// and the mirror's thread following a real watcher, moving the folder and stopping.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime/CoreMessages.h"
#include "core/runtime/SafeSingleton.h"
#include "core/runtime/TimeUtils.h"
#include "core/session/ConfigStore.h"
#include "core/vfs/MirrorVFS.h"
#include "tests/vfs/ConfigurationTestSupport.h"
#include "tests/vfs/MirrorTestSupport.h"

namespace nimbora {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::readFile;
using test::setLocalTimes;
using test::VfsTestService;
using test::writeFile;

// A whole second far in the past, so a row can put a local copy at it, 100 s before it or 100 s
// after it, and every one of these is still earlier than the current clock.
constexpr std::int64_t kEventTime = 1600000000;

// The `CoreMessage::MountFailed` messages posted while a test runs.
std::mutex messagesMutex;
// Only the front element is read, so the list has to be empty before each wait; a leftover message
// would answer for the wrong mirror.
std::vector<CoreMessageArguments> mountFailures;  // messagesMutex

// The message can come from the mirror's thread while the test polls, hence the lock. Messages
// other than MountFailed are dropped.
void recordMessage(int message, CoreMessageArguments arguments) {
    std::lock_guard lock(messagesMutex);
    if (message == CoreMessage::MountFailed) mountFailures.push_back(std::move(arguments));
}

class MirrorEventsTest : public test::MirrorFolderTest {
  protected:
    // The base set-up runs first because the mirror is built on local_ and tree_. The mirror is
    // not started here: a test either passes it events with handle() or calls start() itself.
    void SetUp() override {
        MirrorFolderTest::SetUp();
        mirror_ = std::make_shared<MirrorVFS>(local_.path(), tree_, DirWatcherSettings{50ms});
        tree_.setMirrored(true);
        tree_.setMirror(mirror_);
    }

    // The callback is taken out before the list is cleared, so that a later message does not land
    // in the emptied list and satisfy the next test's wait.
    void TearDown() override {
        setCoreStateCallBack(nullptr);
        std::lock_guard lock(messagesMutex);
        mountFailures.clear();
    }

    // Waits for one `CoreMessage::MountFailed` about this mirror's folder.
    bool mirrorEndedWithMessage() {
        // The lock is taken anew for each attempt and released in between; held across the whole
        // wait, it would keep recordMessage from ever adding the message.
        const bool posted = eventually([] {
            std::lock_guard lock(messagesMutex);
            return !mountFailures.empty();
        });
        // Without this return, front() below would be called on an empty vector, which is
        // undefined behaviour.
        if (!posted) return false;
        std::lock_guard lock(messagesMutex);
        // A reference into the vector: the lock stays held through the checks, since another
        // push_back could move the elements.
        const CoreMessageArguments& arguments = mountFailures.front();
        EXPECT_EQ(arguments.at("uuid"), tree_.folderUuid());
        EXPECT_EQ(arguments.at("mountPoint"), local_.path().native());
        // The reason, and how to resume.
        const std::string& message = arguments.at("message");
        EXPECT_NE(message.find(local_.path().native()), std::string::npos) << message;
        EXPECT_NE(message.find("restore the folder and its files"), std::string::npos) << message;
        EXPECT_NE(message.find("remove the folder from your account"), std::string::npos) << message;
        return true;
    }

    // Runs the mirror's handling on the calling thread with no watcher involved, so the outcome
    // can be checked as soon as it returns. The path is split as the event wants it: "d/e.txt"
    // becomes the folder local("d") and the name "e.txt".
    void handle(DirWatchEventType type, const std::string& relative) {
        const std::filesystem::path path = local(relative);
        mirror_->handleEvent(DirWatcherEvent{type, path.parent_path(), path.filename()});
    }

    // A file of the tree and its local copy, agreeing at `kEventTime`.
    VFSEntryPtr synced(const std::string& relative, const std::string& content) {
        // The order matters: writing sets the file's time to now, so the times are put back
        // afterwards, and before syncAdd, so that the entry is made from a file already dated
        // kEventTime.
        writeFile(local(relative), content);
        setLocalTimes(local(relative), kEventTime, kEventTime);
        return tree_.syncAdd(local(relative), "/" + relative, true);
    }

    std::shared_ptr<MirrorVFS> mirror_;
};

// Each row works on a file named after itself, so the rows do not disturb one another. Whatever
// the row, the entry, the file and the record have to agree once the event is handled, also where
// nothing was uploaded.
TEST_F(MirrorEventsTest, CreatesAndModificationsReachTheTree) {
    enum class Local { kNew, kEqual, kNewer, kOlder, kSameSecondSameSize, kSameSecondOtherSize };
    const struct {
        const char* name;
        Local local;
        DirWatchEventType type;
        bool uploaded;
    } rows[] = {
        {"new", Local::kNew, DirWatchEventType::CREATE, true},
        {"equal", Local::kEqual, DirWatchEventType::CREATE, false},
        {"newer", Local::kNewer, DirWatchEventType::CREATE, true},
        {"older", Local::kOlder, DirWatchEventType::CREATE, true},
        {"same second, same size", Local::kSameSecondSameSize, DirWatchEventType::MODIFY, false},
        {"same second, other size", Local::kSameSecondOtherSize, DirWatchEventType::MODIFY, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string name = row.name;
        VFSEntryPtr before;
        // A copy of the value, not a look at the entry later: the entry may be updated in place,
        // and the comparison would then hold trivially.
        HEHKeypair keypairBefore;
        if (row.local == Local::kNew) {
            writeFile(local(name), "content of a new file");
        } else {
            before = synced(name, "synced content");
            ASSERT_TRUE(before);
            keypairBefore = before->keypair;
        }
        // Only the four rows that differ from their entry are edited here. kNew has just been
        // written and kEqual stays as synced() left it.
        switch (row.local) {
            case Local::kNewer:
                writeFile(local(name), "edited later");
                setLocalTimes(local(name), kEventTime + 100, kEventTime + 100);
                break;
            case Local::kOlder:
                writeFile(local(name), "an older copy put back");
                setLocalTimes(local(name), kEventTime - 100, kEventTime - 100);
                break;
            case Local::kSameSecondSameSize:
                // Upper case keeps the length at 14 bytes, and the time is put back to kEventTime,
                // so neither time nor size gives the edit away.
                writeFile(local(name), "SYNCED CONTENT");
                setLocalTimes(local(name), kEventTime, kEventTime);
                break;
            case Local::kSameSecondOtherSize:
                // 22 bytes against the synced 14: with the time equal, the size alone shows the
                // change.
                writeFile(local(name), "synced content, longer");
                setLocalTimes(local(name), kEventTime, kEventTime);
                break;
            default:
                break;
        }
        const std::uint64_t startedAt = static_cast<std::uint64_t>(currentTimeMillis(true));
        // Counted after the preparation, so that requests made by synced() are not taken for the
        // event's.
        const std::size_t putsBefore = VfsTestService::commandCount("PUT");
        handle(row.type, name);

        const VFSEntryPtr entry = tree_.getEntry("/" + name);
        ASSERT_TRUE(entry);
        EXPECT_EQ(VfsTestService::commandCount("PUT") > putsBefore, row.uploaded);
        EXPECT_EQ(entry->size, std::filesystem::file_size(local(name)));
        SyncRecord record;
        ASSERT_TRUE(readUuidElkEntry(local(name), tree_.folderUuid(), record));
        EXPECT_TRUE(entryMatchesRecord(*entry, record));
        if (row.local == Local::kSameSecondSameSize) {
            EXPECT_EQ(entry->keypair.blockId, keypairBefore.blockId);  // invisible within the second
        }
        if (row.local == Local::kOlder) {
            EXPECT_EQ(entry->mtime, kEventTime - 100);
            // The two times part here: mtime follows the file, 1599999900 s, while nimboraTime, in
            // milliseconds, is taken when the event is handled. Had it followed the old file time,
            // the copy put back would look older than the entry it replaces.
            EXPECT_GE(entry->nimboraTime, startedAt);  // the newest change all the same
            EXPECT_EQ(record.nimboraTime, entry->nimboraTime);
        }
    }
}

TEST_F(MirrorEventsTest, DeletionsRemoveEntriesWithTheirSubtreesAndRecords) {
    ASSERT_TRUE(synced("d/e/deep.txt", "deep"));
    ASSERT_TRUE(synced("d/f.txt", "f"));
    ASSERT_TRUE(synced("again.txt", "before"));
    std::filesystem::remove_all(local("d"));
    std::filesystem::remove(local("again.txt"));
    writeFile(local("again.txt"), "re-created, longer");

    // A single event for the top folder: what lies below has to go with it, as no event for "d/e"
    // or the files follows.
    handle(DirWatchEventType::DELETE, "d");
    // A name the tree has never held must pass without effect.
    handle(DirWatchEventType::DELETE, "unknown.txt");
    // The file is on disk again by the time its deletion is handled, so the entry must stay and
    // take the new size, 18 bytes instead of 6.
    handle(DirWatchEventType::DELETE, "again.txt");

    EXPECT_FALSE(tree_.getEntry("/d"));
    EXPECT_FALSE(tree_.getEntry("/d/e/deep.txt"));
    for (const char* path : {"d", "d/e", "d/e/deep.txt", "d/f.txt"})
        EXPECT_FALSE(hasRecord(local(path))) << path;
    ASSERT_TRUE(tree_.getEntry("/again.txt"));
    EXPECT_EQ(tree_.getEntry("/again.txt")->size, std::string("re-created, longer").size());
    EXPECT_TRUE(hasRecord(local("again.txt")));
}

TEST_F(MirrorEventsTest, CaseOnlyRenamesAndCollisions) {
    // Renamed here in case only; the watcher reports the deletion first, or the creation first.
    ASSERT_TRUE(synced("first.txt", "one"));
    std::filesystem::rename(local("first.txt"), local("First.txt"));
    handle(DirWatchEventType::DELETE, "first.txt");
    handle(DirWatchEventType::CREATE, "First.txt");
    // The old spelling still finds the entry because the tree looks paths up without regard to
    // case; only the name field tells whether the rename arrived.
    ASSERT_TRUE(tree_.getEntry("/first.txt"));
    EXPECT_EQ(tree_.getEntry("/first.txt")->name, "First.txt");

    ASSERT_TRUE(synced("second.txt", "two"));
    std::filesystem::rename(local("second.txt"), local("SECOND.txt"));
    // Now the creation meets an entry still spelled "second.txt", and the deletion that follows
    // names the same entry by its old spelling; it must not remove what was just renamed.
    handle(DirWatchEventType::CREATE, "SECOND.txt");
    handle(DirWatchEventType::DELETE, "second.txt");
    ASSERT_TRUE(tree_.getEntry("/second.txt"));
    EXPECT_EQ(tree_.getEntry("/second.txt")->name, "SECOND.txt");

    // "c.txt" beside "C.txt": the tree's spelling is mirrored, the other left alone.
    const VFSEntryPtr c = synced("c.txt", "the tree's");
    // Needs a file system that tells case apart; elsewhere this would overwrite "c.txt" instead of
    // making a second file.
    writeFile(local("C.txt"), "another file, other size");
    const std::size_t putsBefore = VfsTestService::commandCount("PUT");
    handle(DirWatchEventType::CREATE, "C.txt");
    handle(DirWatchEventType::MODIFY, "C.txt");
    EXPECT_EQ(VfsTestService::commandCount("PUT"), putsBefore);
    EXPECT_EQ(tree_.getEntry("/c.txt"), c);
    EXPECT_EQ(c->name, "c.txt");
    EXPECT_EQ(c->size, std::string("the tree's").size());
}

TEST_F(MirrorEventsTest, TheThreadFollowsTheWatcherMovesAndStops) {
    ASSERT_TRUE(synced("present.txt", "there before the start"));
    writeFile(local("made while stopped.txt"), "not yet in the tree");
    mirror_->start();
    EXPECT_TRUE(eventually([&] { return tree_.getEntry("/made while stopped.txt") != nullptr; }));

    // The folder "d" is new as well, so the file may be there before the folder itself is watched;
    // it must reach the tree all the same.
    writeFile(local("d/live.txt"), "made while watched");
    EXPECT_TRUE(eventually([&] { return tree_.getEntry("/d/live.txt") != nullptr; }));
    std::filesystem::remove(local("present.txt"));
    EXPECT_TRUE(eventually([&] { return tree_.getEntry("/present.txt") == nullptr; }));

    test::TempDir elsewhere("mirror-events-elsewhere");
    const std::filesystem::path target = elsewhere.path() / "moved";
    mirror_->requestMove(target.string());
    EXPECT_TRUE(eventually([&] { return mirror_->localPath() == target; }));
    // Records are found by local path, so the move has to carry them over to the new one.
    EXPECT_TRUE(hasRecord(target / "d/live.txt"));
    writeFile(target / "after the move.txt", "watched at the new place");
    EXPECT_TRUE(eventually([&] { return tree_.getEntry("/after the move.txt") != nullptr; }));

    const auto stopping = std::chrono::steady_clock::now();
    mirror_->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 20s);
    writeFile(target / "after the stop.txt", "not watched");
    // Nothing can be waited for when nothing should happen, so the test sleeps for six times the
    // 50 ms given to the watcher's settings.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(tree_.getEntry("/after the stop.txt"));
    std::filesystem::rename(target, local_.path());  // for the folder's own clean-up
}

TEST_F(MirrorEventsTest, AStopLeavesTheEventsStillQueued) {
    constexpr int kFiles = 3000;
    writeFile(local("probe"), "");
    mirror_->start();
    ASSERT_TRUE(eventually([&] { return tree_.getEntry("/probe") != nullptr; }));  // scanned, watched
    for (int n = 0; n < kFiles; ++n) writeFile(local("many/" + std::to_string(n)), "");
    // The folder's entry shows that the thread has begun on the burst, so the stop falls in the
    // middle of it.
    ASSERT_TRUE(eventually([&] { return tree_.getEntry("/many") != nullptr; }));
    const auto stopping = std::chrono::steady_clock::now();
    mirror_->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 5s);
    std::lock_guard lock(tree_.treeLock());
    // Fewer than 3000 names prove that the stop did not work off the queue first. kFiles has to
    // stay large enough for the burst to outlast the wait above.
    EXPECT_LT(tree_.directories().at(VfsKey("/many")).size(), static_cast<std::size_t>(kFiles));
}

TEST_F(MirrorEventsTest, AMissingOrEmptiedFolderEndsTheMirrorAtItsStart) {
    setCoreStateCallBack(recordMessage);
    ASSERT_TRUE(synced("d/kept.txt", "in the cloud"));
    ConfigStore& store = *SafeSingleton<ConfigStore>::instance();
    // The missing folder comes first because it can be renamed back; the second round deletes the
    // local copy for good.
    for (const bool missing : {true, false}) {
        SCOPED_TRACE(missing ? "missing" : "empty");
        // Stored as mounted, so that the not-mounted state found afterwards can only come from the
        // mirror's ending.
        store.addFilesystem(
            test::syncFolderRecord(tree_.folderUuid(), 100, local_.path().native(), FileSystemState_Mounted),
            false);
        // A new mirror for each round, since one that has been stopped does not start again.
        mirror_ = std::make_shared<MirrorVFS>(local_.path(), tree_, DirWatcherSettings{50ms});
        const std::filesystem::path away = local_.path().native() + "-away";
        if (missing) {
            std::filesystem::rename(local_.path(), away);
        } else {
            std::filesystem::remove_all(local("d"));  // a mount point without its disk
        }
        mirror_->start();
        EXPECT_TRUE(mirrorEndedWithMessage());
        mirror_->stop();
        // The folder shows as not mounted, to be activated again once its files are back.
        FilesystemInfo record;
        ASSERT_TRUE(store.getFilesystem(tree_.folderUuid(), record));
        EXPECT_EQ(record.state, FileSystemState_NotMounted);
        // The mirror must neither create a missing folder anew nor download into an empty one.
        EXPECT_EQ(std::filesystem::exists(local_.path()), !missing);
        if (!missing) {
            EXPECT_TRUE(std::filesystem::is_empty(local_.path()));
        }
        // A folder that is gone or empty must not be read as the deletion of everything in it.
        EXPECT_TRUE(tree_.getEntry("/d/kept.txt"));
        if (missing) std::filesystem::rename(away, local_.path());
        std::lock_guard lock(messagesMutex);
        mountFailures.clear();
    }
    // The store is a singleton that outlives the test, so its record is taken out again.
    store.removeFilesystem(tree_.folderUuid(), false, false);
}

TEST_F(MirrorEventsTest, AFolderReplacedWhileMirroredEndsTheMirror) {
    setCoreStateCallBack(recordMessage);
    ASSERT_TRUE(synced("kept.txt", "in the cloud"));
    mirror_->start();
    writeFile(local("live.txt"), "the mirror is watching");
    ASSERT_TRUE(eventually([&] { return tree_.getEntry("/live.txt") != nullptr; }));
    const std::filesystem::path away = local_.path().native() + "-away";
    std::filesystem::rename(local_.path(), away);
    // The path exists again but is another directory, so checking that the path exists would not
    // notice the swap.
    std::filesystem::create_directory(local_.path());
    // At this path "kept.txt" really is absent, just as after a true deletion; the mirror has to
    // notice the replaced folder before it believes the event.
    handle(DirWatchEventType::DELETE, "kept.txt");
    EXPECT_TRUE(mirrorEndedWithMessage());
    EXPECT_TRUE(tree_.getEntry("/kept.txt"));
    mirror_->stop();
    EXPECT_TRUE(std::filesystem::is_empty(local_.path()));
    std::filesystem::remove(local_.path());
    std::filesystem::rename(away, local_.path());
}

// A stop is final even when it comes before any start: the later start must neither scan nor
// watch, and a second stop must return normally.
TEST_F(MirrorEventsTest, AStoppedMirrorDoesNotStart) {
    mirror_->stop();
    mirror_->start();
    writeFile(local("never.txt"), "never mirrored");
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(tree_.getEntry("/never.txt"));
    mirror_->stop();
}

}  // namespace
}  // namespace nimbora
