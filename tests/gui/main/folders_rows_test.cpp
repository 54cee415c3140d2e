// The folders page's row list: which folders get rows, their order and second column in each sort
// order, equal keys, incremental updates, the selection and the toolbar it sets, progress reports.
#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>
#include <QProgressBar>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <functional>

#include "gui/bridge/TextHelpers.h"
#include "gui/main/FolderRowList.h"
#include "gui/main/FolderRowTexts.h"
#include "tests/gui/main/FoldersPageFixture.h"

namespace nimbora::test {
namespace {

using FoldersRowsTest = FoldersPageTest;

CoreApi::MountedFS folder(const QString& uuid, const QString& name, FileSystemState state,
                          const QString& mountPoint = {}) {
    CoreApi::MountedFS record;
    record.uuid = uuid;
    record.description = name;
    record.state = state;
    record.mountPoint = mountPoint;
    record.ownerUUID = FakeCore::kAccountId;
    return record;
}

TEST_F(FoldersRowsTest, RowsShowFoldersOfEveryStateButTwoAndFiveAndFollowTheModel) {
    CoreApi::MountedFileSystems folders = FakeCore::sampleFolders();
    fill(folders);
    // Name order without regard to case; states 2 and 5 (samples 2 and 5) have no row.
    EXPECT_EQ(rowUuids(), (QStringList{uuid(0), uuid(7), uuid(4), uuid(3), uuid(6), uuid(8), uuid(1)}));

    // A folder whose state turns to 5 loses its row; one that leaves the model too; one that turns
    // from 2 to mounted gets its row at its sorted place; a renamed one stays where it stood.
    folders[uuid(4)].state = FileSystemState_Removed;
    folders.remove(uuid(8));
    folders[uuid(2)].state = FileSystemState_Mounted;
    folders[uuid(0)].description = QStringLiteral("Zzz renamed");
    RxUIFolder* const kept = row(uuid(0));
    fill(folders);
    EXPECT_EQ(rowUuids(), (QStringList{uuid(0), uuid(7), uuid(3), uuid(6), uuid(2), uuid(1)}));
    EXPECT_EQ(row(uuid(0)), kept);
    EXPECT_EQ(kept->name(), QStringLiteral("Zzz renamed"));

    // A refresh reads the core's list and builds every row again, now at the renamed place.
    core_.setAnswer(QStringLiteral("getMountedFileSystems"), QVariant::fromValue(folders));
    page().onRefreshAction();
    EXPECT_EQ(rowUuids(), (QStringList{uuid(7), uuid(3), uuid(6), uuid(2), uuid(0), uuid(1)}));
    EXPECT_EQ(row(uuid(0))->name(), QStringLiteral("Zzz renamed"));

    // A second model is ignored.
    FSModel other;
    page().setModel(&other);
    page().update();
    EXPECT_EQ(rowUuids().size(), 6);
}

TEST_F(FoldersRowsTest, EachSortOrderPlacesRowsByItsKeyWithLaterAddedEqualsAbove) {
    fill(FakeCore::sampleFolders());
    const auto sizeText = [](int sample) { return formatByteSize((quint64{1} << 20) * (sample + 1)); };
    const struct {
        const char* action;
        QString caption;
        QStringList order;
        std::function<QString(int)> column;
    } cases[] = {
        {"&Size", "Size", {uuid(0), uuid(1), uuid(3), uuid(4), uuid(6), uuid(7), uuid(8)}, sizeText},
        // Equal owners: the rows were added in ascending uuid order, each above its equals.
        {"&Owner",
         "Owner",
         {uuid(7), uuid(6), uuid(4), uuid(3), uuid(1), uuid(0), uuid(8)},
         [](int sample) { return sample == 8 ? FakeCore::kOtherAccountId : FakeCore::kAccountId; }},
        {"&Folder Type",
         "Folder Type",
         {uuid(8), uuid(3), uuid(1), uuid(0), uuid(6), uuid(4), uuid(7)},
         [](int sample) {
             return sample == 4 || sample == 6 ? QStringLiteral("SYNC")
                    : sample == 7              ? QStringLiteral("BACKUP")
                                               : QStringLiteral("ZEDEDUVI");
         }},
        {"&Name", "Size", {uuid(0), uuid(7), uuid(4), uuid(3), uuid(6), uuid(8), uuid(1)}, sizeText},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        QAction* sort = nullptr;
        for (QAction* action : page().sortMenu()->actions()) {
            if (action->text() == QLatin1String(c.action)) sort = action;
        }
        ASSERT_NE(sort, nullptr);
        sort->trigger();
        EXPECT_TRUE(sort->isChecked());
        EXPECT_EQ(child<QLabel>("headerDescLabel")->text(), c.caption);
        EXPECT_EQ(rowUuids(), c.order);
        for (int sample : {0, 1, 3, 4, 6, 7, 8}) EXPECT_EQ(description(row(uuid(sample))), c.column(sample));
    }
}

TEST_F(FoldersRowsTest, OfEqualNamesTheLaterAddedStandsAboveAndPlacesFollowTheKeysShown) {
    CoreApi::MountedFileSystems folders;
    folders.insert("u-2", folder("u-2", "same", FileSystemState_Mounted));
    folders.insert("u-4", folder("u-4", "B", FileSystemState_Mounted));
    fill(folders);
    folders.insert("u-1", folder("u-1", "SAME", FileSystemState_Mounted));
    folders.insert("u-3", folder("u-3", "a", FileSystemState_Mounted));
    fill(folders);
    EXPECT_EQ(rowUuids(), (QStringList{"u-3", "u-4", "u-1", "u-2"}));

    // After a removal and an addition the new row's place still follows the keys shown.
    folders.remove("u-4");
    folders.insert("u-0", folder("u-0", "b", FileSystemState_Mounted));
    fill(folders);
    EXPECT_EQ(rowUuids(), (QStringList{"u-3", "u-0", "u-1", "u-2"}));
}

TEST_F(FoldersRowsTest, TheToolbarFollowsTheSelectedFoldersState) {
    fill(FakeCore::sampleFolders());
    auto* share = child<QToolButton>("shareButton");
    auto* remove = child<QToolButton>("uncloudifyButton");
    auto* activate = child<QToolButton>("activateButton");
    auto* sort = child<QToolButton>("sortButton");
    const struct {
        int sample;  // -1: a click on the list background
        bool share, remove, activate;
    } cases[] = {
        {0, false, true, true},    // not mounted
        {1, true, true, false},    // mounted
        {3, false, false, false},  // cloudifying
        {4, false, false, false},  // being removed
        {6, false, false, false},  // cloudifying as Sync
        {8, true, true, false},    // another account's, mounted
        {-1, false, false, false},
    };
    QSignalSpy selections(&page(), &ReduxUIFoldersWidget::folderSelected);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sample);
        if (c.sample >= 0) {
            select(uuid(c.sample));
            EXPECT_TRUE(row(uuid(c.sample))->isSelected());
            EXPECT_EQ(selections.last().at(1).toBool(), true);
        } else {
            page().updateSelection(true);
            EXPECT_EQ(selections.last().at(1).toBool(), false);
        }
        EXPECT_EQ(share->isEnabled(), c.share);
        EXPECT_EQ(remove->isEnabled(), c.remove);
        EXPECT_EQ(!activate->isHidden(), c.activate);
        EXPECT_TRUE(sort->isEnabled());
        EXPECT_TRUE(remove->isHidden());
        int marked = 0;
        for (RxUIFolder* shown : rows()) marked += shown->isSelected() ? 1 : 0;
        EXPECT_EQ(marked, c.sample >= 0 ? 1 : 0);
    }
}

TEST_F(FoldersRowsTest, TheSelectionSurvivesAReSortWithoutNotice) {
    fill(FakeCore::sampleFolders());
    select(uuid(1));
    QSignalSpy selections(&page(), &ReduxUIFoldersWidget::folderSelected);
    page().sortBySize();
    EXPECT_EQ(rowUuids().indexOf(uuid(1)), 1);
    EXPECT_EQ(page().selectedUuid(), uuid(1));
    EXPECT_TRUE(row(uuid(1))->isSelected());
    EXPECT_EQ(selections.count(), 0);
    EXPECT_TRUE(child<QToolButton>("shareButton")->isEnabled());
}

TEST_F(FoldersRowsTest, ASelectedFolderThatGoesReportsFalse) {
    for (bool leavesTheModel : {false, true}) {
        SCOPED_TRACE(leavesTheModel);
        CoreApi::MountedFileSystems folders = FakeCore::sampleFolders();
        fill(folders);
        select(uuid(0));
        ASSERT_FALSE(child<QToolButton>("activateButton")->isHidden());
        QSignalSpy selections(&page(), &ReduxUIFoldersWidget::folderSelected);
        if (leavesTheModel) {
            folders.remove(uuid(0));
        } else {
            folders[uuid(0)].state = FileSystemState_Removed;
        }
        fill(folders);
        ASSERT_EQ(selections.count(), 1);
        EXPECT_FALSE(selections.first().at(1).toBool());
        EXPECT_TRUE(page().selectedUuid().isEmpty());
        EXPECT_EQ(row(uuid(0)), nullptr);
        EXPECT_TRUE(child<QToolButton>("activateButton")->isHidden());
        EXPECT_FALSE(child<QToolButton>("uncloudifyButton")->isEnabled());
    }
}

TEST_F(FoldersRowsTest, ACancelledCloudifyHidesItsRowAndUnknownFoldersChangeNothing) {
    fill(FakeCore::sampleFolders());
    select(uuid(3));
    QSignalSpy selections(&page(), &ReduxUIFoldersWidget::folderSelected);
    NimboraConstants::ProgressInfo info;
    info.uuid = QStringLiteral("no-such-folder");
    info.type = NimboraConstants::ProgressInfo::Cancelled;
    page().onProgressInfo(info);
    EXPECT_EQ(selections.count(), 0);
    EXPECT_EQ(rowUuids().size(), 7);

    // The row leaves the list and the rows below it move up.
    info.uuid = uuid(3);
    page().onProgressInfo(info);
    EXPECT_EQ(row(uuid(3)), nullptr);
    EXPECT_EQ(rowUuids(), (QStringList{uuid(0), uuid(7), uuid(4), uuid(6), uuid(8), uuid(1)}));
    for (int i = 0; i < rows().size(); ++i) EXPECT_EQ(rows().at(i)->y(), i * FolderRowList::kRowHeight);
    ASSERT_EQ(selections.count(), 1);
    EXPECT_FALSE(selections.first().at(1).toBool());
    // It stays out through updates until it is built again.
    fill(FakeCore::sampleFolders());
    EXPECT_EQ(row(uuid(3)), nullptr);
    page().sortByName();
    EXPECT_NE(row(uuid(3)), nullptr);
}

TEST_F(FoldersRowsTest, OnlyAChangedFolderIsRefreshedAndItsTooltipKeepsAnEmptyMountPointEmpty) {
    CoreApi::MountedFileSystems folders = FakeCore::sampleFolders();
    fill(folders);
    const QList<RxUIFolder*> before = rows();
    row(uuid(7))->setDescription(QStringLiteral("not refreshed"));
    folders[uuid(3)].size = 5 << 20;
    fill(folders);
    EXPECT_EQ(rows(), before);
    EXPECT_EQ(description(row(uuid(7))), QStringLiteral("not refreshed"));
    EXPECT_EQ(description(row(uuid(3))), formatByteSize(5 << 20));
    // Sample 3 was never mounted here: no location rather than the working folder.
    EXPECT_EQ(row(uuid(3))->toolTip(), QStringLiteral("Type: ZEDEDUVI\nSize: 5 MB\nLocation: "));
    EXPECT_EQ(row(uuid(7))->toolTip(),
              QStringLiteral("Type: BACKUP\nSize: 8 MB\nLocation: /home/user/Nimbora/Laptop Backup"));
    EXPECT_EQ(row(uuid(0))->toolTip(), QStringLiteral("Double Click on this folder to activate it!"));
}

// Two hundred folders on a shown page: widgets exist only for the rows in view, and a widget given
// to another folder as the list scrolls shows that folder's name, state, selection and progress.
TEST_F(FoldersRowsTest, RowsShownAfterScrollingShowTheirOwnFolders) {
    page().resize(839, 420);
    page().show();
    const auto numbered = [](int number) {
        return QStringLiteral("f-%1").arg(number, 3, 10, QLatin1Char('0'));
    };
    CoreApi::MountedFileSystems folders;
    for (int number = 0; number < 200; ++number) {
        const QString name = QStringLiteral("Folder %1").arg(number, 3, 10, QLatin1Char('0'));
        folders.insert(numbered(number),
                       folder(numbered(number), name, FileSystemState_Mounted, "/m/" + name));
        folders[numbered(number)].size = quint64{1} << 20;
    }
    folders[numbered(2)].state = FileSystemState_CloudifyingZededuvi;
    folders[numbered(150)].state = FileSystemState_CloudifyingZededuvi;
    fill(folders);
    auto* const area = child<QScrollArea>("scrollArea");
    const int inView = area->viewport()->height() / FolderRowList::kRowHeight + 2;
    const auto widgets = [this] { return child<QWidget>("mainFoldersView")->findChildren<RxUIFolder*>(); };
    EXPECT_LE(widgets().size(), inView);
    EXPECT_EQ(page().rows().rowCount(), 200);
    EXPECT_EQ(child<QWidget>("mainFoldersView")->height(), 200 * FolderRowList::kRowHeight);

    const auto report = [this](const QString& uuid, qint32 type, qint64 sent) {
        NimboraConstants::ProgressInfo info;
        info.uuid = uuid;
        info.type = type;
        info.sentBytes = sent;
        info.totalBytes = 1000;
        page().onProgressInfo(info);
    };
    report(numbered(2), NimboraConstants::ProgressInfo::Paused, 100);
    report(numbered(150), NimboraConstants::ProgressInfo::Running, 250);  // out of view
    page().onSingleClicked(numbered(150));
    const auto barOf = [](RxUIFolder* row) {
        return row->findChild<QProgressBar*>(QStringLiteral("progressBar"));
    };
    ASSERT_NE(row(numbered(2)), nullptr);
    EXPECT_FALSE(barOf(row(numbered(2)))->isHidden());
    EXPECT_EQ(row(numbered(150)), nullptr);

    // Scrolled down (with the keyboard, then to the row): every widget now shows other folders.
    QTest::keyClick(area, Qt::Key_PageDown);
    EXPECT_EQ(row(numbered(0)), nullptr);
    area->verticalScrollBar()->setValue(149 * FolderRowList::kRowHeight);
    EXPECT_LE(widgets().size(), inView);
    ASSERT_GE(rowUuids().size(), 3);
    EXPECT_EQ(rowUuids().mid(0, 3), (QStringList{numbered(149), numbered(150), numbered(151)}));
    RxUIFolder* const busy = row(numbered(150));
    EXPECT_EQ(busy->name(), QStringLiteral("Folder 150"));
    EXPECT_EQ(busy->iconPicture(), QStringLiteral(":/reduxAssets/ic_inf_progress.png"));
    EXPECT_TRUE(busy->isSelected());
    EXPECT_FALSE(barOf(busy)->isHidden());
    EXPECT_EQ(barOf(busy)->value(), 25);
    EXPECT_TRUE(busy->findChild<QLabel*>(QStringLiteral("folderDescLabel"))->isHidden());
    for (RxUIFolder* shown : rows()) {
        if (shown == busy) continue;
        SCOPED_TRACE(shown->uuid().toStdString());
        EXPECT_EQ(shown->name(), folders.value(shown->uuid()).description);
        EXPECT_EQ(shown->iconPicture(), QStringLiteral(":/reduxAssets/ic_inf.png"));
        EXPECT_FALSE(shown->isSelected());
        EXPECT_TRUE(barOf(shown)->isHidden());
        EXPECT_EQ(description(shown), formatByteSize(quint64{1} << 20));
    }
    // A reused row acts on the folder it shows now.
    emit row(numbered(151))->folderClicked();
    EXPECT_EQ(page().selectedUuid(), numbered(151));
    EXPECT_FALSE(busy->isSelected());

    // Back at the top the paused folder shows its progress again.
    area->verticalScrollBar()->setValue(0);
    RxUIFolder* const paused = row(numbered(2));
    ASSERT_NE(paused, nullptr);
    EXPECT_FALSE(barOf(paused)->isHidden());
    EXPECT_EQ(barOf(paused)->format(), QStringLiteral("Paused"));
    EXPECT_EQ(barOf(paused)->value(), 10);
    EXPECT_TRUE(barOf(row(numbered(1)))->isHidden());

    // A new sort order keeps the list where it was scrolled to.
    area->verticalScrollBar()->setValue(149 * FolderRowList::kRowHeight);
    page().sortByOwner();
    QCoreApplication::processEvents();
    EXPECT_EQ(area->verticalScrollBar()->value(), 149 * FolderRowList::kRowHeight);
    EXPECT_EQ(rowUuids().value(0), page().rows().shownUuids().value(149));
}

TEST(FolderOwnershipTest, AnEmptyUserUuidOwnsOnlyUnownedAndSupportFolders) {
    const QString support = NimboraConstants::supportAccountOwner();
    const struct {
        QString owner, user;
        bool own;
    } cases[] = {
        {"", "", true},
        {support, "", true},
        {FakeCore::kAccountId, "", false},
        {FakeCore::kAccountId, FakeCore::kAccountId, true},
        {FakeCore::kOtherAccountId, FakeCore::kAccountId, false},
        {support, FakeCore::kAccountId, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isOwnFolder(c.owner, c.user), c.own)
            << c.owner.toStdString() << " / " << c.user.toStdString();
    }
}

TEST_F(FoldersRowsTest, WithoutAUserUuidTheAccountsFoldersShowAsShared) {
    core_.setAnswer(QStringLiteral("getAccountId"), QString());
    fill(FakeCore::sampleFolders());
    // A mounted Zededuvi folder of the account: the shared icon, as the page read no user uuid.
    EXPECT_EQ(row(uuid(1))->iconPicture(), QStringLiteral(":/reduxAssets/ic_share_active.png"));
}

}  // namespace
}  // namespace nimbora::test
