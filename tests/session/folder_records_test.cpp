// The configuration store's folder records and open trees, seen through the GUI's callbacks.
#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "core/runtime/SafeSingleton.h"
#include "core/runtime/TimeUtils.h"
#include "core/session/ConfigStore.h"
#include "core/session/FolderRecords.h"
#include "core/session/OpenFilesystem.h"
#include "tests/session/RecordingAccountConfig.h"
#include "tests/support/stores/CoreMessageRecorder.h"

namespace nimbora {
namespace {

using test::CoreMessageRecorder;

// An open tree presented at a fixed place.
class PresentedTree final : public OpenFilesystem {
  public:
    explicit PresentedTree(std::string mountPoint) : mountPoint_(std::move(mountPoint)) {}
    std::string mountPoint() const override { return mountPoint_; }
    // Claims success without doing anything; the tree stays registered until the store is told to
    // remove it.
    bool unmount(bool /*force*/) override { return true; }

  private:
    const std::string mountPoint_;
};

// Works on the process-wide store, so records and open trees are cleared on both sides of each
// test: before it against leftovers of other tests, after it so that none are passed on.
class FolderRecordsTest : public ::testing::Test {
  protected:
    void SetUp() override { store().resetFoldersForTesting(); }
    void TearDown() override { store().resetFoldersForTesting(); }
    static ConfigStore& store() { return *SafeSingleton<ConfigStore>::instance(); }

    // Collects the messages posted to the GUI together with the folder map each one carries; the
    // tests read the GUI's view from here and the stored records from the store.
    CoreMessageRecorder gui_;
};

TEST_F(FolderRecordsTest, ANewRecordIsEmptyButForItsTime) {
    const auto before = static_cast<std::uint64_t>(currentTimeMillis(true));
    const FilesystemInfo record = newFilesystemInfo();
    // The record takes its time from the clock, so the value is held between two readings made
    // around the call instead of being compared with a fixed one.
    EXPECT_GE(record.nimboraTime, before);
    EXPECT_LE(record.nimboraTime, static_cast<std::uint64_t>(currentTimeMillis(true)));
    EXPECT_TRUE(record.uuid.empty() && record.description.empty() && record.mountPoint.empty() &&
                record.mountedPath.empty() && record.localPath.empty() && record.originUUID.empty());
    EXPECT_EQ(record.state, FileSystemState_NotMounted);
    EXPECT_FALSE(record.active || record.removed);
    EXPECT_EQ(record.totalSize + record.totalFiles, 0u);
}

// What the GUI is shown of each record, what counts as mounted, and what removal leaves.
TEST_F(FolderRecordsTest, RecordsAsTheGuiSeesThemAndAsRemovalLeavesThem) {
    // The rows follow four separate rules. A record is shown unless its removed flag is set, and
    // its mountPoint there is the path mounted on this computer, not the configured one. Its size
    // counts when the state is Mounted, whatever the flag says. Removal keeps it as a marked
    // record, except in the two states of rows e and f, where it is erased. Row b shows why they
    // must not be merged: it is hidden from the GUI, yet its size counts.
    struct Row {
        const char* uuid;
        FileSystemState state;
        bool removed;
        const char* mountPoint;
        const char* mountedPath;
        bool shown;             // in the `CoreMessage::FilesystemListChanged` map
        const char* shownAt;    // its mountPoint there
        bool counted;           // in getTotalFilesystemSize
        bool keptAfterRemoval;  // else erased
    };
    const std::vector<Row> rows = {
        {"a-configured-removed", FileSystemState_Removed, true, "/cfg/A", "", false, "", false, true},
        {"b-removed-but-mounted", FileSystemState_Mounted, true, "/cfg/B", "/mnt/B", false, "", true, true},
        {"c-mounted-elsewhere", FileSystemState_Mounted, false, "/cfg/C", "/mnt/C", true, "/mnt/C", true,
         true},
        {"d-never-mounted-here", FileSystemState_NotMounted, false, "/cfg/D", "", true, "", false, true},
        {"e-cloudifying", FileSystemState_CloudifyingZededuvi, false, "/cfg/E", "", true, "", false, false},
        {"f-share-link", FileSystemState_CloudifyingForShareLink, false, "", "", true, "", false, false},
        {"g-sync-cloudifying", FileSystemState_CloudifyingSyncOrBackup, false, "/cfg/G", "", true, "", false,
         true},
        {"h-being-removed", FileSystemState_Removing, false, "/cfg/H", "/mnt/H", true, "/mnt/H", false, true},
    };
    EXPECT_EQ(store().getTotalFilesystemSize(), 0u);
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        FilesystemInfo record = newFilesystemInfo();
        record.uuid = rows[i].uuid;
        record.state = rows[i].state;
        record.removed = rows[i].removed;
        record.mountPoint = rows[i].mountPoint;
        record.mountedPath = rows[i].mountedPath;
        // A different power of two for each row, so the total tells which rows were counted: rows
        // b and c, at index 1 and 2, give 2 + 4 = 6, and no other choice of rows does.
        record.totalSize = std::uint64_t{1} << i;
        // Far in the past, so that the later check against `before` passes only if removal stamps
        // the record with a new time.
        record.nimboraTime = 1;
        store().addFilesystem(record, false);
        if (rows[i].counted) total += record.totalSize;
    }
    notifyMountedFilesystemsChanged();
    // A copy taken before the loop below starts removing records, so each row is still compared
    // with the view in which all of them were present.
    const MountedFilesystemMap shown = gui_.lastFolders();
    EXPECT_EQ(store().getTotalFilesystemSize(), total);

    const auto before = static_cast<std::uint64_t>(currentTimeMillis(true));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.uuid);
        const auto found = shown.find(row.uuid);
        // Stops the test on a mismatch, because the lines below read through the iterator.
        ASSERT_EQ(found != shown.end(), row.shown);
        if (row.shown) {
            EXPECT_EQ(found->second.mountPoint, row.shownAt);
            EXPECT_EQ(found->second.mountedPath, row.mountedPath);
        }
        store().removeFilesystem(row.uuid, false, false);
        FilesystemInfo after;
        // ASSERT again, as `after` holds something to check only when the record was found.
        ASSERT_EQ(store().getFilesystem(row.uuid, after), row.keptAfterRemoval);
        if (row.keptAfterRemoval) {
            EXPECT_EQ(after.state, FileSystemState_Removed);
            EXPECT_TRUE(after.removed);
            EXPECT_GE(after.nimboraTime, before);
        }
    }
    // Row b counted while it was flagged as removed; it drops out now because its state has gone
    // from Mounted to Removed.
    EXPECT_EQ(store().getTotalFilesystemSize(), 0u);
    notifyMountedFilesystemsChanged();
    // Most records are still in the store at this point, but their removed flag keeps them out of
    // the map.
    EXPECT_TRUE(gui_.lastFolders().empty());
}

TEST_F(FolderRecordsTest, OpenTreesAreFoundByTheExactFsidAndMountPoint) {
    const std::string uuid = "0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0";
    store().addVirtualFilesystem(uuid, std::make_shared<PresentedTree>("/home/u/Nimbora/Photos"));
    store().addVirtualFilesystem("another", std::make_shared<PresentedTree>("/home/u/Nimbora/Docs"));
    const std::string fsid = folderFsid(uuid);
    // The uuid's SHA-256, computed outside this program.
    ASSERT_EQ(fsid, "f1be68e9f33069ec2a8bf560fc91abde90ef167b3f67dd44bf77dcf1d1a5f582");
    // The same digest in capitals. It must not match, since the lookup compares text and not the
    // bytes the hex digits stand for.
    std::string upper = fsid;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    const struct {
        std::string fsid;
        bool found;
    } fsids[] = {{fsid, true}, {upper, false}, {fsid.substr(1), false}};
    for (const auto& c : fsids) {
        // A marker that shows whether the lookup wrote to its out parameter: on a hit it receives
        // the uuid behind the fsid, on a miss the caller's value must survive.
        std::string found = "untouched";
        EXPECT_EQ(store().findVirtualFilesystemByFsid(c.fsid, found) != nullptr, c.found) << c.fsid;
        EXPECT_EQ(found, c.found ? uuid : "untouched");
    }
    const struct {
        const char* path;
        // Paths are compared as plain text: another case, a trailing slash or the parent folder of
        // a mounted path is not a match.
        bool mounted;
    } paths[] = {{"/home/u/Nimbora/Photos", true},
                 {"/home/u/Nimbora/photos", false},
                 {"/home/u/Nimbora/Photos/", false},
                 {"/home/u/Nimbora", false}};
    for (const auto& c : paths) EXPECT_EQ(store().isPathMounted(c.path), c.mounted) << c.path;

    store().removeVirtualFilesystem(uuid);
    // One removal takes the tree out of the lookup by uuid and out of the mount point check alike.
    EXPECT_EQ(store().getVirtualFilesystem(uuid), nullptr);
    EXPECT_FALSE(store().isPathMounted("/home/u/Nimbora/Photos"));
}

TEST_F(FolderRecordsTest, RecordChangesThatTellTheGui) {
    FilesystemInfo record = newFilesystemInfo();
    record.uuid = "folder";
    record.description = "Photos";
    updateFilesystemRecord(record);
    FilesystemInfo changed = record;
    changed.description = "Other";
    updateFilesystemRecord(changed);  // an existing record stays as it is
    setFilesystemStateAndNotify("folder", FileSystemState_Mounted);
    setFilesystemStateAndNotify("no such folder", FileSystemState_Mounted);
    removeFilesystemRecord("folder", false);

    const std::vector<CoreMessageRecorder::Delivery> sent = gui_.deliveries();
    // Five calls, five messages: the second update and the unknown folder change no record, and
    // the GUI is told all the same.
    ASSERT_EQ(sent.size(), 5u);
    for (const auto& delivery : sent) EXPECT_EQ(delivery.message, CoreMessage::FilesystemListChanged);
    // Each delivery keeps the folder map as it was when posted, so earlier steps can still be
    // checked after the folder is gone. The map from the second update still says "Photos", not
    // "Other".
    EXPECT_EQ(sent[1].folders.at("folder").description, "Photos");
    EXPECT_EQ(sent[2].folders.at("folder").state, FileSystemState_Mounted);
    EXPECT_TRUE(sent[4].folders.empty());

    // Without an open tree another computer's mount point changes nothing and posts nothing.
    FilesystemInfo moved = record;
    moved.mountPoint = "/elsewhere";
    store().applyMountPointChange(moved);
    // Still the five from before, so the mount point change posted nothing.
    EXPECT_EQ(gui_.deliveries().size(), 5u);
}

TEST_F(FolderRecordsTest, AnAddedRecordIsSynchronisedWhenAsked) {
    const auto configuration = std::make_shared<test::RecordingAccountConfig>();
    store().setAccountConfigOperations(configuration);
    FilesystemInfo record = newFilesystemInfo();
    record.uuid = "from a share link";
    store().addFilesystem(record, true);
    store().addFilesystem(record, true);  // already there: nothing happens
    // The same variable can serve for a second record because the store keeps its own copy of the
    // first; the final count of two confirms it.
    record.uuid = "made by a cloudify job";
    store().addFilesystem(record, false);
    // Taken out again before the checks, because the store outlives this test and would go on
    // reporting to the recorder.
    store().setAccountConfigOperations(nullptr);
    // A single call from three additions: the repeated uuid and the addition with false cause
    // none.
    EXPECT_EQ(configuration->calls(), std::vector<std::string>{"syncConfig none '' 1"});
    EXPECT_EQ(store().getFilesystems().size(), 2u);
}

}  // namespace
}  // namespace nimbora
