// Folder activation after the login, against a fake core and a real folder model: which folders
// are mounted, the stored list of folders left unmounted, and that list written at quitting.
#include <gtest/gtest.h>

#include <QSettings>
#include <optional>

#include "gui/shell/FSModel.h"
#include "gui/shell/FolderActivation.h"
#include "gui/shell/NimboraConstants.h"
#include "tests/gui/support/FakeCore.h"
#include "tests/gui/support/GuiTestFolders.h"

namespace nimbora {
namespace {

namespace Keys = NimboraConstants;
using test::FakeCore;

using test::guiSettingsStore;

// The stored "deactivated" entries; nullopt when the array is absent.
std::optional<QStringList> storedDeactivated() {
    return test::storedArray(QStringLiteral("deactivated"), QStringLiteral("folderID"));
}

// Puts in place what an earlier run would have left, in the same array and under the same key that
// storedDeactivated() reads.
void storeDeactivated(const QStringList& uuids) {
    test::storeArray(QStringLiteral("deactivated"), QStringLiteral("folderID"), uuids);
}

// One folder record and whether the first activation of a run mounts it.
struct Row {
    const char* name;
    bool wasMounted;
    qint32 type;
    FileSystemState state;
    QString owner;
    QString origin;
    // The expected result only: fill() does not pass it to the model, so rows for the saving at
    // quitting simply say false.
    bool mounted;
};

class FolderActivationTest : public ::testing::Test {
  protected:
    // The store outlives a single test, so it is emptied on both sides of each. getCurrentUser
    // answers with the machine id, which the origin of a type 4 folder is compared with.
    void SetUp() override {
        guiSettingsStore().clear();
        core_.setAnswer(QStringLiteral("getCurrentUser"), FakeCore::kMachineId);
    }
    void TearDown() override { guiSettingsStore().clear(); }

    // The rows as the model's folders, uuids in row order.
    void fill(const QList<Row>& rows) {
        CoreApi::MountedFileSystems folders;
        for (int i = 0; i < rows.size(); ++i) {
            CoreApi::MountedFS record;
            // The uuid comes from the row number alone, so a test can name row 1 as sampleUuid(1),
            // and the same row keeps its uuid over several fills.
            record.uuid = FakeCore::sampleUuid(i);
            record.description = QString::fromUtf8(rows[i].name);
            record.wasMounted = rows[i].wasMounted;
            record.folderType = rows[i].type;
            record.state = rows[i].state;
            record.ownerUUID = rows[i].owner;
            record.originUUID = rows[i].origin;
            folders.insert(record.uuid, record);
        }
        // Replaces the folders of an earlier fill, so a shorter list of rows leaves none of the
        // old ones behind.
        model_.setMountedFileSystems(folders);
    }

    FakeCore core_;
    FSModel model_;
};

TEST_F(FolderActivationTest, FoldersMountedBeforeAreMountedUnlessLeftOffOrSomeoneElsesSync) {
    const QString me = FakeCore::kAccountId;
    const QString other = FakeCore::kOtherAccountId;
    const QString here = FakeCore::kMachineId;
    const QString elsewhere = FakeCore::kOtherMachineId;
    const QString support = Keys::supportAccountOwner();
    // A folder is mounted if it was mounted before, is in the not-mounted state now and is not on
    // the stored list. Type 4 must also have been made on this machine or belong to the support
    // account, so even the user's own one made elsewhere stays off. Types 0, 2 and 5 are mounted
    // for another account as well.
    const QList<Row> rows = {
        {"Zededuvi", true, 0, FileSystemState_NotMounted, me, here, true},
        {"Zededuvi of another account", true, 0, FileSystemState_NotMounted, other, elsewhere, true},
        {"Backup of another account", true, 5, FileSystemState_NotMounted, other, elsewhere, true},
        {"Type 2 of another account", true, 2, FileSystemState_NotMounted, other, elsewhere, true},
        {"Sync made here", true, 4, FileSystemState_NotMounted, other, here, true},
        {"Sync of another account made elsewhere", true, 4, FileSystemState_NotMounted, other, elsewhere,
         false},
        {"Sync made elsewhere", true, 4, FileSystemState_NotMounted, me, elsewhere, false},
        {"Sync of the support account", true, 4, FileSystemState_NotMounted, support, elsewhere, true},
        {"not mounted before", false, 0, FileSystemState_NotMounted, me, here, false},
        {"mounted already", true, 0, FileSystemState_Mounted, me, here, false},
        {"being cloudified", true, 0, FileSystemState_CloudifyingZededuvi, me, here, false},
        {"left unmounted at the last quit", true, 0, FileSystemState_NotMounted, me, here, false},
    };
    fill(rows);
    // The last row's uuid, an empty entry and a folder no longer there.
    storeDeactivated(
        {FakeCore::sampleUuid(static_cast<int>(rows.size()) - 1), QString(), QStringLiteral("gone")});

    FolderActivation activation(core_, model_);
    // Pending from construction until the activation has run, as the second check below shows.
    ASSERT_TRUE(activation.pending());
    activation.activateFoldersAfterLogin();

    QStringList expected;
    for (int i = 0; i < rows.size(); ++i) {
        if (rows[i].mounted) expected.append("mount(" + FakeCore::sampleUuid(i) + ")");
    }
    // Only the mount calls are compared, and in row order, so a folder mounted twice or out of
    // turn fails too.
    EXPECT_EQ(core_.callTexts(QStringLiteral("mount")), expected);
    EXPECT_FALSE(activation.pending());
    // The activation uses the list up, including the entries that matched no folder.
    EXPECT_EQ(storedDeactivated(), std::nullopt);
}

TEST_F(FolderActivationTest, WithoutAMachineIdNoSyncFolderCountsAsMadeHere) {
    // The machine id and the folder's origin are both empty here, so a bare comparison would find
    // them equal and mount the folder. The second row shows that a type 0 folder does not depend
    // on the id.
    core_.setAnswer(QStringLiteral("getCurrentUser"), QString());
    fill({{"Sync without origin", true, 4, FileSystemState_NotMounted, FakeCore::kOtherAccountId, QString(),
           false},
          {"Zededuvi", true, 0, FileSystemState_NotMounted, FakeCore::kAccountId, QString(), true}});
    FolderActivation activation(core_, model_);
    activation.activateFoldersAfterLogin();
    EXPECT_EQ(core_.callTexts(QStringLiteral("mount")),
              QStringList{"mount(" + FakeCore::sampleUuid(1) + ")"});
}

TEST_F(FolderActivationTest, TheFoldersNotMountedAtQuittingStayOffAtTheNextLogin) {
    const QString me = FakeCore::kAccountId;
    const QString here = FakeCore::kMachineId;
    // What is saved goes by the state alone: "off too" is listed although it was not mounted
    // before, and "cloudifying" is left out because its state is not the unmounted one.
    fill({{"off", true, 0, FileSystemState_NotMounted, me, here, false},
          {"on", true, 0, FileSystemState_Mounted, me, here, false},
          {"off too", false, 5, FileSystemState_NotMounted, me, here, false},
          {"cloudifying", true, 0, FileSystemState_CloudifyingZededuvi, me, here, false}});
    storeDeactivated({QStringLiteral("an older list"), QStringLiteral("longer than the new one"),
                      QStringLiteral("by a third")});
    // Two uuids replace three old entries, so an entry left over from the longer list would show
    // in the comparison.
    FolderActivation(core_, model_).saveDeactivatedList();
    EXPECT_EQ(storedDeactivated(), (QStringList{FakeCore::sampleUuid(0), FakeCore::sampleUuid(2)}));

    // The next run: the mounted folder was unmounted by the core's stop and comes back; the
    // folders left off stay off.
    fill({{"off", true, 0, FileSystemState_NotMounted, me, here, false},
          {"on", true, 0, FileSystemState_NotMounted, me, here, true},
          {"off too", true, 5, FileSystemState_NotMounted, me, here, false}});
    // "off too" now counts as mounted before, so nothing but the stored list can keep it off. "on"
    // has the same state and is missing from the list, so it alone is mounted.
    FolderActivation next(core_, model_);
    next.activateFoldersAfterLogin();
    // Saving the list mounts nothing, so the one call on record is this run's.
    EXPECT_EQ(core_.callTexts(QStringLiteral("mount")),
              QStringList{"mount(" + FakeCore::sampleUuid(1) + ")"});
    EXPECT_EQ(storedDeactivated(), std::nullopt);

    // Everything mounted at quitting: no list is left.
    storeDeactivated({FakeCore::sampleUuid(0)});
    fill({{"on", true, 0, FileSystemState_Mounted, me, here, false}});
    // The uuid stored above belongs to a folder that is mounted now. Saving has to remove the
    // array altogether: an old entry kept would leave that folder off at the next login.
    FolderActivation(core_, model_).saveDeactivatedList();
    EXPECT_EQ(storedDeactivated(), std::nullopt);
}

}  // namespace
}  // namespace nimbora
