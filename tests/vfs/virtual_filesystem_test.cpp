// The folder object: a new folder's fields, local items, the mirror, the cloudify state, the
// open-file table, and the change tracker it embeds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "core/runtime/TimeUtils.h"
#include "core/runtime/WinLibrary.h"
#include "core/session/MachineID.h"
#include "core/vfs/LocalItems.h"
#include "core/vfs/VirtualFilesystem.h"
#include "tests/support/core/TempDir.h"
#include "tests/vfs/VfsTestSupport.h"

namespace nimbora {
namespace {

using namespace std::chrono_literals;
using test::RecordingMirror;

TEST(VirtualFilesystemTest, ANewFolderStartsEmptyWithThisComputersOrigin) {
    const test::FixedAdapter adapter;
    const std::int64_t before = test::nowSeconds();
    VirtualFilesystem tree;
    VirtualFilesystem other;
    const std::int64_t after = test::nowSeconds();
    // The header and the directory map are read directly, so the tree's lock is held for the rest
    // of the test.
    std::lock_guard lock(tree.treeLock());
    const FolderHeader& h = tree.header();
    EXPECT_EQ(h.version, 1u);
    EXPECT_EQ(h.selectedVersion, -1);
    EXPECT_EQ(h.originRegion, 0u);
    EXPECT_EQ(h.createdttm, h.modifieddttm);
    EXPECT_GE(h.createdttm, before);
    EXPECT_LE(h.createdttm, after);
    EXPECT_EQ(h.originUUID, currentMachineId());
    EXPECT_EQ(h.originUUID.size(), 64u);
    EXPECT_EQ(h.folderType, 0);
    EXPECT_EQ(h.totalSize + h.totalFiles, 0u);
    EXPECT_TRUE(h.manifestBlockId.empty() && h.manifestKey.empty() && h.versionHistory.empty());
    // The text form of a uuid: 32 hexadecimal digits and 4 hyphens.
    EXPECT_EQ(h.uuid.size(), 36u);
    EXPECT_NE(h.uuid, other.header().uuid);
    EXPECT_EQ(tree.getCloudifyState(), CurrentCloudifyState::Created);
    EXPECT_FALSE(tree.mounted() || tree.mirrored() || tree.stopFlag()->load());
    EXPECT_EQ(tree.mirror(), nullptr);
    EXPECT_TRUE(tree.directories().empty());
    EXPECT_TRUE(tree.mountPoint().empty() && tree.localPath().empty());
}

TEST(VirtualFilesystemTest, EntryTimesComeFromTheFilesLastWrite) {
    const test::TempDir dir("entry-times");
    // A file whose last write is `seconds` (and 0.999999999 s more), last read 100 s later.
    const auto fileAt = [&](const std::string& name, std::int64_t seconds) {
        const std::filesystem::path file = dir / name;
        test::writeFile(file, "x");
        // The array holds the access time first and the write time second. The 100 seconds between
        // them expose a mix-up, and the 999999999 ns show that fractions are dropped:
        // 1350000000.999999999 must give 1350000000, not the next second.
        const struct timespec times[2] = {{seconds + 100, 0}, {seconds, 999999999}};
        EXPECT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << name;
        return file;
    };
    const std::filesystem::path file = fileAt("note.txt", 1350000000);
    // Times the manifest's unsigned 32-bit field cannot carry are kept as its nearest.
    const std::filesystem::path old = fileAt("1960.txt", -315619200);
    // This lies above 4294967295, the largest unsigned 32-bit value, so mtime stays at 0xFFFFFFFF
    // and nimboraTime becomes 4294967295 * 1000.
    const std::filesystem::path late = fileAt("2200.txt", 7258118400);

    // The offset is shared by the whole process, so the old value is put back at the end for the
    // tests that follow.
    const std::int64_t savedOffset = serverClockOffset.exchange(2500);
    struct Case {
        std::filesystem::path path;
        bool addOffset;
        std::int64_t time;
        std::uint64_t nimboraTime;
    };
    // nimboraTime is the limited time in milliseconds, plus the offset if asked for: 1350000000 *
    // 1000 + 2500 = 1350000002500. The limit comes first, so the file of 1960 gives 0 * 1000 +
    // 2500. A missing file gets 0 even with the offset.
    const std::vector<Case> cases = {
        {file, false, 1350000000, 1350000000000},
        {file, true, 1350000000, 1350000002500},
        {old, false, 0, 0},
        {old, true, 0, 2500},
        {late, false, 0xFFFFFFFF, 4294967295000},
        // No time known: older than anything, never a time near 2^64.
        {dir / "missing", false, 0, 0},
        {dir / "missing", true, 0, 0},
    };
    for (const Case& c : cases) {
        const auto entry = std::make_shared<VFSEntry>();
        // A value other than the default, to show that the call sets the permissions to 0755
        // itself, also when the file is missing.
        entry->permissions = 0600;
        // The result tells whether the times came from a file; false goes with zeroed times, not
        // with an untouched entry.
        EXPECT_EQ(setEntryTimesFromFile(c.path, entry, c.addOffset), std::filesystem::exists(c.path))
            << c.path;
        EXPECT_EQ(entry->permissions, 0755);
        EXPECT_EQ(entry->mtime, c.time) << c.path;
        EXPECT_EQ(entry->ctime, c.time) << c.path;
        EXPECT_EQ(entry->nimboraTime, c.nimboraTime) << c.path << " " << c.addOffset;
    }
    serverClockOffset.store(savedOffset);
}

// Wants every path skipped, so a path that is kept owes that to shouldSkipPath and not to the
// filter.
class MatchEverything final : public IgnoredPathFilter {
  public:
    bool matches(const std::filesystem::path&) const override { return true; }
};

// The exemption needs a library file that exists: the name missing.library-ms alone does not save
// a path from the filter.
TEST(VirtualFilesystemTest, ShellLibrariesAreNeverSkipped) {
    const test::TempDir dir("skip");
    const std::filesystem::path library = dir / "Music.library-ms";
    ShellLibraryDescription description;
    description.name = "Music";
    description.folders = {dir.path()};
    ASSERT_TRUE(writeShellLibraryFile(library, description));
    const std::filesystem::path plain = dir / "plain.txt";
    test::writeFile(plain, "x");

    EXPECT_FALSE(shouldSkipPath(plain.string())) << "no filter installed: nothing matches";
    setIgnoredPathFilter(std::make_shared<MatchEverything>());
    EXPECT_FALSE(shouldSkipPath(library.string()));
    EXPECT_TRUE(shouldSkipPath(plain.string()));
    EXPECT_TRUE(shouldSkipPath((dir / "missing.library-ms").string()));
    // The filter is shared by the process; left in place, it would make later tests skip their
    // paths.
    setIgnoredPathFilter(nullptr);
    EXPECT_FALSE(shouldSkipPath(plain.string()));
}

TEST(VirtualFilesystemTest, TheMirrorIsAskedOnlyWhileMirroredAndStoppedWithTheTree) {
    // The test keeps its own reference, so the recorded calls can still be read after the tree is
    // gone.
    auto mirror = std::make_shared<RecordingMirror>();
    {
        VirtualFilesystem tree;
        tree.notifyMirror("/nowhere");  // no mirror
        tree.setMirror(mirror);
        // A mirror is set but the tree is not marked as mirrored, so this call must not reach it.
        // Only the third notification is recorded.
        tree.notifyMirror("/not/mirrored");
        tree.setMirrored(true);
        tree.notifyMirror("/new/place");
        EXPECT_EQ(mirror->calls(), std::vector<std::string>{"move /new/place"});
    }
    // Nothing here stops the mirror by hand: the "stop" comes from the end of the tree's scope.
    EXPECT_EQ(mirror->calls(), (std::vector<std::string>{"move /new/place", "stop"}));
}

// Holding a registration keeps the state in use, while a plain pointer to the state only keeps its
// memory. The tree and the job each hold one here, and waiting ends when both have let go.
TEST(VirtualFilesystemTest, PausedWorkersWaitUntilTheLastHolderOfTheStateGoes) {
    auto tree = std::make_shared<VirtualFilesystem>();
    auto jobHolds = tree->getCloudifyStateRegistration();
    const std::shared_ptr<CurrentCloudifyState> state = jobHolds->get();
    tree->setCloudifyState(CurrentCloudifyState::Paused);
    // The thread takes its own shared pointer to the state, because it still waits on it after the
    // tree and the registration have been destroyed.
    auto waiter = std::async(std::launch::async, [state] { state->waitWhile(CurrentCloudifyState::Paused); });

    tree.reset();
    // The tree was only one of two holders, so the waiter must still be blocked after 50 ms.
    EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout) << "the job still holds the state";
    jobHolds.reset();
    // Ten seconds is a limit for slow machines; the wait returns as soon as the thread is done.
    EXPECT_EQ(waiter.wait_for(10s), std::future_status::ready);
    // The value never changed, so it was the release of the last holder that ended the wait and
    // not a new state. A worker must therefore not take its return as permission to go on.
    EXPECT_EQ(state->get(), CurrentCloudifyState::Paused);
}

TEST(VirtualFilesystemTest, OpenFilesAreFiledUnderHandlesNeverGivenTwice) {
    VirtualFilesystem tree;
    auto context = std::make_shared<VFSEntryContext>();
    EXPECT_EQ(context->currentBlock, -1);
    const OpenFileHandle first = tree.addOpenContext(std::make_shared<VFSEntryContext>());
    // Freed before the next context is added, so a table that reuses handles would give the same
    // one again.
    tree.removeOpenContext(first);
    const OpenFileHandle handle = tree.addOpenContext(context);
    EXPECT_NE(handle, 0u);
    EXPECT_NE(handle, first);
    EXPECT_EQ(tree.findOpenContext(first), nullptr);
    EXPECT_EQ(tree.findOpenContext(handle), context);
    EXPECT_EQ(tree.findOpenContext(handle + 1), nullptr);
    // Removing a handle that was never given must leave the open one alone and raise no error.
    tree.removeOpenContext(handle + 1);
    tree.removeOpenContext(handle);
    EXPECT_EQ(tree.findOpenContext(handle), nullptr);
    // Only the local variable is left: the table has dropped its reference and no lookup kept one.
    EXPECT_EQ(context.use_count(), 1);
}

// The folder /a/b/c.txt, indexed by the tracker.
struct DeepTree {
    // The entries are created first and adopted afterwards, since adoptChildren indexes what the
    // tree holds at that moment. The tracker also gets the header's uuid here, which the tests
    // below expect in the sync queue.
    explicit DeepTree(std::int32_t folderType) {
        std::lock_guard lock(tree.treeLock());
        tree.header().folderType = folderType;
        b = test::makeDirectories(tree, "/a/b");
        a = tree.getEntry("/a");
        c = tree.createEntry("/a/b/c.txt", 0644, nullptr);
        tree.uuidSync().adoptChildren(tree.header().uuid, tree);
    }
    VirtualFilesystem tree;
    VFSEntryPtr a, b, c;
};

// In a regular folder a change is stamped with the current time; in a sync folder the entry keeps
// the time it has. In both, the ancestors take over the entry's value.
TEST(UUIDSyncManagerTest, AChangeStampsTheEntryAndItsAncestorsAlike) {
    struct Case {
        const char* folder;
        std::int32_t type;
        bool stampedNow;
    };
    for (const Case& folder : {Case{"REGULAR", 0, true}, Case{"SYNC", 4, false}}) {
        SCOPED_TRACE(folder.folder);
        DeepTree deep(folder.type);
        EXPECT_EQ(deep.c->parentUUID, deep.b->uuid);
        EXPECT_EQ(deep.b->parentUUID, deep.a->uuid);
        EXPECT_TRUE(deep.a->parentUUID.empty());
        // The queue is shared by the process and may hold requests from building the tree, so it
        // is emptied before the change under test.
        test::drainUuidSyncQueue();

        deep.c->nimboraTime = 1234567;
        const auto before = static_cast<std::uint64_t>(currentTimeMillis(true));
        deep.tree.markEntryChanged(deep.c, "changed");
        const auto after = static_cast<std::uint64_t>(currentTimeMillis(true));
        if (folder.stampedNow) {
            EXPECT_GE(deep.c->nimboraTime, before);
            EXPECT_LE(deep.c->nimboraTime, after);
        } else {
            EXPECT_EQ(deep.c->nimboraTime, 1234567u);
        }
        // Exact equality: the ancestors copy the stamp and do not read the clock again.
        EXPECT_EQ(deep.b->nimboraTime, deep.c->nimboraTime);
        EXPECT_EQ(deep.a->nimboraTime, deep.c->nimboraTime);
        EXPECT_EQ(deep.tree.uuidSync().copyPendingUuids(),
                  (std::unordered_set<std::string>{deep.a->uuid, deep.b->uuid, deep.c->uuid}));
        // Three entries are pending, but the queue names the folder, and just once.
        EXPECT_EQ(test::drainUuidSyncQueue(), std::vector<std::string>{deep.tree.header().uuid});
    }
}

TEST(UUIDSyncManagerTest, ADeletionFilesATombstoneAndQueuesTheFolderOnce) {
    DeepTree deep(0);
    test::drainUuidSyncQueue();
    const auto before = static_cast<std::uint64_t>(currentTimeMillis(true));
    deep.tree.markEntryRemoved(deep.b, "gone");
    const auto after = static_cast<std::uint64_t>(currentTimeMillis(true));
    const UUIDSyncManager::DeleteList tombstones = deep.tree.uuidSync().copyDeleteList();
    // One tombstone for b and none for c, which lay below it. The ancestors do not become pending
    // either.
    ASSERT_EQ(tombstones.size(), 1u);
    EXPECT_GE(tombstones.at(deep.b->uuid), before);
    EXPECT_LE(tombstones.at(deep.b->uuid), after);
    EXPECT_EQ(deep.tree.uuidSync().copyPendingUuids(), std::unordered_set<std::string>{deep.b->uuid});
    EXPECT_EQ(test::drainUuidSyncQueue(), std::vector<std::string>{deep.tree.header().uuid});

    // b left the index: a later change below it stops there.
    deep.a->nimboraTime = 1;
    // c still names b as its parent, but the walk upwards cannot find b any more, so a keeps the 1
    // that a stamp would have replaced.
    deep.tree.markEntryChanged(deep.c, "changed");
    EXPECT_EQ(deep.a->nimboraTime, 1u);

    // A deletion read from a manifest replaces the time, later or earlier.
    deep.tree.uuidSync().recordDeletion(deep.b->uuid, 5);
    deep.tree.uuidSync().recordDeletion("other", 7);
    // The 5 is far earlier than the time recorded by the removal above, yet it wins; the unknown
    // uuid simply gets an entry.
    EXPECT_EQ(deep.tree.uuidSync().copyDeleteList(),
              (UUIDSyncManager::DeleteList{{deep.b->uuid, 5}, {"other", 7}}));
    test::drainUuidSyncQueue();
}

// Unlike in DeepTree, adoptChildren has not run, so the change is queued under the tracker's
// folderUuid(). scheduleUuidSync goes by the header's uuid instead.
TEST(UUIDSyncManagerTest, ChangesBeforeTheFirstManifestQueueTheTrackersOwnUuid) {
    VirtualFilesystem tree;
    test::drainUuidSyncQueue();
    const VFSEntryPtr entry = tree.createEntry("/new.txt", 0644, nullptr);
    tree.markEntryChanged(entry, "created");
    const std::string queued = tree.uuidSync().folderUuid();
    EXPECT_EQ(test::drainUuidSyncQueue(), std::vector<std::string>{queued});
    tree.scheduleUuidSync();
    EXPECT_EQ(test::drainUuidSyncQueue(), std::vector<std::string>{tree.header().uuid});
}

}  // namespace
}  // namespace nimbora
