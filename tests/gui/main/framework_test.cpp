// The main window's page framework over the fake core, with a real command channel in a temporary
// folder (the "This" commands a drop starts arrive at the fake core as its cloudify calls), the
// tray's folder model filled with the sample folders, scripted prompts and recorded URLs.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QDropEvent>
#include <QLabel>
#include <QMenuBar>
#include <QMimeData>
#include <QPixmap>
#include <QSettings>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>
#include <QThreadPool>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "gui/main/MainWindowFramework.h"
#include "gui/main/ReduxUICloudifyWidget.h"
#include "gui/main/ReduxUIFoldersWidget.h"
#include "gui/main/ReduxUIFramework.h"
#include "gui/main/ReduxUIMainWindow.h"
#include "gui/main/ReduxUIShareWidget.h"
#include "gui/main/ReduxUITabHandler.h"
#include "gui/main/RxUIFolder.h"
#include "gui/main/RxUIFolderTypeDialog.h"
#include "gui/main/RxUITab.h"
#include "gui/shell/FSModel.h"
#include "gui/shell/MessengerReceiver.h"
#include "tests/gui/main/WidgetEvents.h"
#include "tests/gui/support/ChannelListening.h"
#include "tests/gui/support/FakeCore.h"
#include "tests/gui/support/GuiTestFolders.h"
#include "tests/gui/support/ScriptedPrompts.h"
#include "tests/support/core/TempDir.h"
#include "tests/support/core/ThreadTestHelpers.h"

namespace nimbora {
namespace {

using test::FakeCore;
using Info = NimboraConstants::ProgressInfo;

// The name may have several parts, such as "run/command". Callers that need the place to exist on
// disk create it themselves.
QString pathIn(const test::TempDir& folder, const std::string& name) {
    return QString::fromStdString((folder / name).string());
}

// Each test gets its own fake core, command channel, model and window, all used from the test's
// thread. The commands themselves run on the global thread pool, so a test has to wait for them
// before it compares the calls they made.
class FrameworkTest : public ::testing::Test {
  protected:
    FrameworkTest() {
        // The store has to be empty before the window is built, because building the window reads
        // and stores settings. Values left by another test would otherwise choose the folder type
        // here.
        test::guiSettingsStore().clear();
        EXPECT_TRUE(test::startListening(receiver_));
        // The sample mount points lie below `base_`, so a test can make one exist by creating a
        // folder or file of that name there. The model is filled before the window is built over
        // it.
        model_.setMountedFileSystems(FakeCore::sampleFolders(base_));
        main_ = std::make_unique<MainWindowFramework>(context_, model_, new QMenuBar);
    }

    ~FrameworkTest() override {
        // `dialogs()` returns a finished list, so deleting its entries does not disturb the loop.
        // A dialog left open would still be a top-level widget of the one QApplication, and later
        // tests would find it.
        for (QWidget* dialog : dialogs()) delete dialog;
        // The window goes before the wait below, which handles events, so none of those events can
        // reach its pages.
        main_.reset();
        // Commands still on their way reach the channel's receiver on this thread.
        EXPECT_TRUE(idleCommands());
        // Cleared last, so nothing that the window or a late command stored stays behind.
        test::guiSettingsStore().clear();
    }

    // The reference ends with `main_`, so it must not be kept beyond the test body.
    ReduxUIFramework& frame() { return *main_->framework(); }
    template <class T>
    T* sharePageChild(const char* name) {
        // findChild searches the whole tree below the page by object name and type. The
        // expectation records a missing child by name but does not end the test, so the caller
        // then receives null.
        auto* const child = frame().sharePage()->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(child, nullptr) << name;
        return child;
    }
    // This is the index in the stack, a different number from the tab id: tab 3, for example,
    // shows `FoldersPage`, and so do tabs 1 and 7.
    int page() { return frame().stackedWidget()->currentIndex(); }

    // The tabs that show their selected picture, by object name.
    QStringList selectedTabs() {
        QStringList names;
        for (RxUITab* tab : frame().tabHandler()->tabs()) {
            // The strip is judged by what it paints: the picture named in the label's style sheet
            // tells whether a tab is selected. Either of the two suffixes counts.
            const QString icon = tab->findChild<QLabel*>(QStringLiteral("pixLabel"))->styleSheet();
            if (icon.contains(QStringLiteral("_Selected.png")) ||
                icon.contains(QStringLiteral("_Active.png"))) {
                names.append(tab->objectName());
            }
        }
        return names;
    }

    // The bubble of the Folders tab: its text, empty while hidden.
    QString bubble() {
        auto* const tab = frame().tabHandler()->findChild<RxUITab*>(QStringLiteral("tabManage"));
        const auto* const label = tab->findChild<QLabel*>(QStringLiteral("notifyLabel"));
        // isHidden is used rather than isVisible because most tests never show the window.
        // isVisible would then be false for every label, while isHidden tells only whether the
        // label itself was hidden.
        return label->isHidden() ? QString() : label->text();
    }

    static void setting(const char* key, int value) { test::guiSettingsStore().setValue(key, value); }

    // The folder-type dialogs open now, in no particular order.
    static QList<RxUIFolderTypeDialog*> dialogs() {
        QList<RxUIFolderTypeDialog*> open;
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            // Asking for visible dialogs leaves out those that have closed but are not destroyed
            // yet.
            if (auto* dialog = qobject_cast<RxUIFolderTypeDialog*>(widget); dialog && dialog->isVisible()) {
                open.append(dialog);
            }
        }
        return open;
    }

    // The one folder-type dialog that `drop` opens; null when it opens none or several.
    static RxUIFolderTypeDialog* dialogOpenedBy(const std::function<void()>& drop) {
        // Comparing with the list from before the drop lets a test keep earlier dialogs open: with
        // one open already, a second drop still yields just the new one.
        const QList<RxUIFolderTypeDialog*> before = dialogs();
        drop();
        QList<RxUIFolderTypeDialog*> opened;
        for (RxUIFolderTypeDialog* dialog : dialogs()) {
            if (!before.contains(dialog)) opened.append(dialog);
        }
        EXPECT_EQ(opened.size(), 1);
        return opened.size() == 1 ? opened[0] : nullptr;
    }

    // Until no command runs on the pool, with the channel's receiver served meanwhile.
    static bool idleCommands() {
        // Events are handled in slices of at most 5 ms between looks at the pool. A plain sleep
        // would block the receiver that the running commands need, and they could not finish.
        return test::waitUntil(
            [] {
                QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
                return QThreadPool::globalInstance()->activeThreadCount() == 0;
            },
            std::chrono::seconds(30));
    }

    // The cloudify calls the channel's commands made, sorted (the pool runs them in any order), one
    // a line.
    std::string cloudifyCallsAfter(int count) {
        // The expected number is awaited first and the idle pool second. A command that makes one
        // call too many therefore still shows up in the text and fails the comparison.
        EXPECT_TRUE(core_.waitForCalls(QStringLiteral("cloudifying"), count));
        EXPECT_TRUE(idleCommands());
        return lines(core_.callTexts(QStringLiteral("cloudifying")));
    }

    // The list is taken by value, so sorting leaves the caller's list alone. Expected and recorded
    // calls both go through here, which makes their order irrelevant.
    static std::string lines(QStringList texts) {
        texts.sort();
        return texts.join(QLatin1Char('\n')).toStdString();
    }

    // The expected line is built by the fake core's own `Call`, so a test does not have to spell
    // out how a call is written as text.
    static QString cloudify(const QString& path, const char* command) {
        return FakeCore::Call{QStringLiteral("cloudifying"), {path, QString::fromLatin1(command)}}.text();
    }

    // The order of these members matters. The paths below are built from `folder_`, and `context_`
    // refers to `core_` and `prompts_`, so those come first; destruction runs in reverse, and the
    // folder goes last.
    test::TempDir folder_{"framework"};
    const QString base_ = pathIn(folder_, "mounts");
    FakeCore core_;
    test::ScriptedPrompts prompts_;
    // This path must equal the one in `context_`: the window sends its commands to that channel,
    // and this receiver serves it.
    MessengerReceiver receiver_{CommandContext{&core_, pathIn(folder_, "run/command")}};
    QList<QUrl> opened_;
    // The last argument takes the place of opening a URL: it only appends to `opened_`, so a test
    // can compare what would have been opened.
    ShellContext context_{core_, prompts_, CommandContext{&core_, pathIn(folder_, "run/command")},
                          [this](const QUrl& url) { opened_.append(url); }};
    FSModel model_;
    // Only a pointer, because the window can be built only after the constructor has cleared the
    // settings and filled the model.
    std::unique_ptr<MainWindowFramework> main_;
};

TEST_F(FrameworkTest, TheWindowHoldsTheFrameworkAndTheMenuBarWithTheFoldersPageCurrent) {
    auto* const window = qobject_cast<ReduxUIMainWindow*>(main_->window());
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->centralWidget(), &frame());
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Nimbora"));
    EXPECT_EQ(frame().windowTitle(), QStringLiteral("Nimbora"));
    EXPECT_NE(window->menuBar(), nullptr);
    EXPECT_EQ(page(), ReduxUIFramework::FoldersPage);
    // Tabs 1 and 7 show the same page, so the page index alone does not prove which tab is
    // current.
    EXPECT_EQ(frame().currentTab(), 3);
    EXPECT_EQ(selectedTabs(), QStringList{QStringLiteral("tabManage")});
    EXPECT_EQ(bubble(), QString());
    EXPECT_EQ(frame().stackedWidget()->widget(ReduxUIFramework::CloudifyPage), frame().cloudifyPage());
    EXPECT_EQ(frame().stackedWidget()->widget(ReduxUIFramework::SharePage), frame().sharePage());
    EXPECT_EQ(frame().stackedWidget()->widget(ReduxUIFramework::FoldersPage), frame().foldersPage());

    // The spy is attached before the window is first shown, so that it catches the signal for
    // showing as well as the one for hiding.
    QSignalSpy visible(main_.get(), &MainFramework::isVisible);
    window->show();
    // A click on a tab shows its page.
    QTest::mouseClick(frame().tabHandler()->findChild<RxUITab*>(QStringLiteral("tabShare")), Qt::LeftButton);
    EXPECT_EQ(page(), ReduxUIFramework::SharePage);
    EXPECT_EQ(selectedTabs(), QStringList{QStringLiteral("tabShare")});
    window->hide();
    // One signal for show and one for hide; the change of tab in between adds none. The assertion
    // stops the test before the reads below would go past the end of the list.
    ASSERT_EQ(visible.count(), 2);
    EXPECT_TRUE(visible.at(0).at(0).toBool());
    EXPECT_FALSE(visible.at(1).at(0).toBool());
}

TEST_F(FrameworkTest, EachPictureOfTheFrameworkLoads) {
    for (const char* name :
         {":/reduxAssets/mainUIBG.png", ":/reduxAssets/tabIconBG.png", ":icons/nimboraAppIcon.png"}) {
        // A QPixmap that finds no file or cannot decode it is merely null, with no error raised,
        // so a wrong resource name would otherwise show only as a missing picture.
        EXPECT_FALSE(QPixmap(QString::fromLatin1(name)).isNull()) << name;
    }
}

TEST_F(FrameworkTest, TabIdsShowTheirPagesAndOnlyTheCycleTabsCanBeStepped) {
    // An empty `selected` means that no tab is lit: ids 7 and 9 show a page without having a tab
    // in the strip.
    const struct {
        int tab;
        int page;  // after the folders page was current
        const char* selected;
    } cases[] = {
        {0, ReduxUIFramework::CloudifyPage, "tabStorage"},
        {1, ReduxUIFramework::FoldersPage, "tabSync"},
        {2, ReduxUIFramework::SharePage, "tabShare"},
        {3, ReduxUIFramework::FoldersPage, "tabManage"},
        {4, ReduxUIFramework::SettingsPage, "tabSettings"},
        {5, ReduxUIFramework::HelpPage, "tabGetHelp"},
        {7, ReduxUIFramework::FoldersPage, ""},
        {9, ReduxUIFramework::CloudifyPage, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tab);
        // Each row starts from tab 3, so its result does not depend on the row before.
        frame().setStackedWidget(3);
        frame().setStackedWidget(c.tab);
        EXPECT_EQ(page(), c.page);
        EXPECT_EQ(frame().currentTab(), c.tab);
        EXPECT_EQ(selectedTabs().join(QLatin1Char(',')), QString::fromLatin1(c.selected));
        // Only ids 0, 2, 3, 4 and 5 can be stepped through. Id 1 has a tab in the strip but is
        // still left out.
        const bool inCycle = c.tab != 1 && c.tab != 7 && c.tab != 9;
        // One step forward and one back must end where they began, for two different reasons: a
        // tab in the cycle moves and returns, while any other id ignores both steps.
        frame().switchTab(true);
        frame().switchTab(false);
        EXPECT_EQ(frame().currentTab(), c.tab);
        EXPECT_EQ(page(), c.page);
        // A single step tells those two cases apart: from 4 the current tab changes, from 1 it
        // stays 1.
        frame().switchTab(true);
        EXPECT_EQ(frame().currentTab() != c.tab, inCycle);
    }
}

TEST_F(FrameworkTest, NextAndPreviousTabFollowTheStripAndWrap) {
    for (const bool forward : {true, false}) {
        SCOPED_TRACE(forward);
        frame().setStackedWidget(3);
        QList<int> visited;
        // The cycle has five tabs, so five steps visit each once and end on tab 3 again. The last
        // entry of both expected lists is therefore 3, which proves the wrap.
        for (int i = 0; i < 5; ++i) {
            main_->switchTab(forward);
            visited.append(frame().currentTab());
        }
        EXPECT_EQ(visited, forward ? QList<int>({0, 2, 4, 5, 3}) : QList<int>({5, 4, 2, 0, 3}));
    }
}

TEST_F(FrameworkTest, ProgressRecordsKeepTheActiveFoldersAndPassOn) {
    QSignalSpy passed(&frame(), &ReduxUIFramework::progressInfo);
    QSignalSpy shared(&frame(), &ReduxUIFramework::shareProgressInfo);
    const QString a = FakeCore::sampleUuid(3);
    const QString b = FakeCore::sampleUuid(6);
    const QString unknown = QStringLiteral("not-a-folder");
    // Each row gives the list after its record. Started, Running and Paused put the folder at the
    // end and remove an earlier entry: with {a, b}, Started for a gives {b, a}, and Paused for b
    // then gives {a, b}. Done and Cancelled remove it, and for a folder not in the list they
    // change nothing.
    const struct {
        QString uuid;
        qint32 type;
        QStringList active;
    } steps[] = {
        {a, Info::Started, {a}},       {b, Info::Running, {a, b}},
        {a, Info::Started, {b, a}},  // moves to the end, once
        {b, Info::Paused, {a, b}},     {unknown, Info::Running, {a, b, unknown}},
        {a, 7, {a, b, unknown}},  // an unknown type keeps the list
        {a, Info::Done, {b, unknown}}, {b, Info::Cancelled, {unknown}},
        {unknown, Info::Done, {}},     {b, Info::Done, {}},
    };
    int records = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(records);
        main_->onProgressInfo(Info{step.uuid, step.type, {}, 0, 100, 10, {}});
        ++records;
        EXPECT_EQ(frame().activeFolders(), step.active);
        // The bubble shows the length of the list, so three active folders give "3". With none it
        // is hidden rather than showing "0".
        EXPECT_EQ(bubble(), step.active.isEmpty() ? QString() : QString::number(step.active.size()));
        // Every record is passed on, including those with the unknown type or folder that leave
        // the list as it was or are missing from the model.
        ASSERT_EQ(passed.count(), records);
        EXPECT_EQ(passed.last().at(0).value<Info>().uuid, step.uuid);
        EXPECT_EQ(passed.last().at(0).value<Info>().type, step.type);
    }
    EXPECT_EQ(shared.count(), 0);
    EXPECT_TRUE(sharePageChild<QWidget>("cancelShareButton")->isHidden());
}

TEST_F(FrameworkTest, ProgressOfAFolderBeingSentGoesOnlyToTheSharePage) {
    const QString sending = FakeCore::sampleUuid(2);
    const QString other = FakeCore::sampleUuid(3);
    // This record comes before the spies are attached, so they count only the records of the
    // folder being sent, while the active list already holds one entry that must survive.
    main_->onProgressInfo(Info{other, Info::Running, {}, 0, 100, 10, {}});
    QSignalSpy passed(&frame(), &ReduxUIFramework::progressInfo);
    QSignalSpy shared(&frame(), &ReduxUIFramework::shareProgressInfo);

    main_->onProgressInfo(Info{sending, Info::Started, {}, 0, 100, 10, {}});
    EXPECT_FALSE(sharePageChild<QWidget>("cancelShareButton")->isHidden());
    main_->onProgressInfo(Info{sending, Info::Done, {}, 0, 100, 100, {}});

    EXPECT_EQ(passed.count(), 0);
    ASSERT_EQ(shared.count(), 2);
    // The folder being sent never enters the active list, so the bubble still counts just the
    // other one.
    EXPECT_EQ(frame().activeFolders(), QStringList{other});
    EXPECT_EQ(bubble(), QStringLiteral("1"));
    EXPECT_TRUE(sharePageChild<QWidget>("cancelShareButton")->isHidden());
}

// The names of the folders page's rows shown, sorted.
QStringList rowNames(const ReduxUIFoldersWidget& page) {
    // An object released with deleteLater stays a child of its parent until its delete event is
    // handled. Delivering those events here keeps such rows out of the list.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QStringList names;
    for (const RxUIFolder* row : page.findChildren<RxUIFolder*>()) {
        // As with the bubble, isHidden works although the window is not shown.
        if (!row->isHidden()) names.append(row->name());
    }
    names.sort();
    return names;
}

TEST_F(FrameworkTest, TheFoldersPageFollowsTheModel) {
    EXPECT_TRUE(rowNames(*frame().foldersPage()).contains(QStringLiteral("Documents")));
    CoreApi::MountedFileSystems two;
    for (const int sample : {1, 7}) {
        two.insert(FakeCore::sampleUuid(sample),
                   FakeCore::sampleFolders().value(FakeCore::sampleUuid(sample)));
    }
    // The call replaces the whole set of folders, so the rows of the other samples must disappear,
    // not just these two remain.
    model_.setMountedFileSystems(two);
    EXPECT_EQ(rowNames(*frame().foldersPage()),
              QStringList({QStringLiteral("Laptop Backup"), FakeCore::kNonAsciiName}));
}

TEST_F(FrameworkTest, ASecondModelIsIgnored) {
    FSModel other;
    CoreApi::MountedFileSystems folders;
    CoreApi::MountedFS sending;
    // The same folder exists in both models with different states. In this one it is being sent,
    // which would route its progress to the share page, so the route taken reveals which model is
    // in use.
    sending.uuid = FakeCore::sampleUuid(3);
    sending.state = FileSystemState_CloudifyingForShareLink;
    folders.insert(sending.uuid, sending);
    other.setMountedFileSystems(folders);
    frame().setModel(&other);
    frame().setModel(nullptr);

    // Still the first model: in it the folder is not being sent.
    QSignalSpy passed(&frame(), &ReduxUIFramework::progressInfo);
    main_->onProgressInfo(Info{sending.uuid, Info::Running, {}, 0, 100, 10, {}});
    EXPECT_EQ(passed.count(), 1);
}

TEST_F(FrameworkTest, DropsWithoutAskingStartTheSettingsFolderType) {
    const QString one = QStringLiteral("/home/user/Music");
    const QStringList two = {QStringLiteral("/home/user/Docs"), QStringLiteral("/home/user/Pics")};
    // Unset values count as not asking and "-cloudify". Type 1 gives "-sync", 2 gives "-backup",
    // and 5 falls back to "-cloudify". A prompt value of 2 does not ask either.
    const struct {
        std::optional<int> prompt;
        std::optional<int> type;
        const char* command;
    } cases[] = {
        {std::nullopt, std::nullopt, "-cloudify"},
        {0, 1, "-sync"},
        {0, 2, "-backup"},
        {std::nullopt, 5, "-cloudify"},
        {2, 2, "-backup"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // This removes the values of the row before, and for the first row those stored while the
        // window was built, so that nullopt really means unset.
        test::guiSettingsStore().clear();
        if (c.prompt) setting(NimboraConstants::kPromptFolderType, *c.prompt);
        if (c.type) setting(NimboraConstants::kFolderType, *c.type);
        // The wait below counts from here: two folders in the first drop and one in the second
        // make three calls for each row.
        core_.clearCalls();
        frame().setStackedWidget(0);
        emit frame().cloudifyPage()->foldersDropped(two);
        EXPECT_EQ(page(), ReduxUIFramework::FoldersPage);
        // Leaving the folders page again means that the second check of the page proves the second
        // drop switched to it too.
        frame().setStackedWidget(0);
        emit frame().foldersPage()->folderDropped(one);
        EXPECT_EQ(page(), ReduxUIFramework::FoldersPage);
        EXPECT_EQ(frame().currentTab(), 3);
        EXPECT_EQ(cloudifyCallsAfter(3),
                  lines(QStringList(
                      {cloudify(two[0], c.command), cloudify(two[1], c.command), cloudify(one, c.command)})));
        EXPECT_TRUE(dialogs().isEmpty());
    }
}

TEST_F(FrameworkTest, AskingForTheTypeOpensOneDialogPerDropThatStartsItsOwnFolders) {
    setting(NimboraConstants::kPromptFolderType, 1);
    const QStringList first = {QStringLiteral("/home/user/A1"), QStringLiteral("/home/user/A2"),
                               QStringLiteral("/home/user/A3")};
    const QStringList second = {QStringLiteral("/home/user/B1"), QStringLiteral("/home/user/B2")};
    // Both dialogs are open at once, from different pages and with 3 and 2 folders, so a list of
    // folders shared between them would show in the headers or in the commands.
    RxUIFolderTypeDialog* const forFirst =
        dialogOpenedBy([&] { emit frame().cloudifyPage()->foldersDropped(first); });
    RxUIFolderTypeDialog* const forSecond =
        dialogOpenedBy([&] { emit frame().foldersPage()->foldersDropped(second); });
    ASSERT_TRUE(forFirst && forSecond);
    EXPECT_EQ(forFirst->windowTitle(), QStringLiteral("Add folders to Nimbora!"));
    EXPECT_EQ(forFirst->findChild<QLabel*>(QStringLiteral("headerLabel"))->text(),
              QStringLiteral("Make 3 folders..."));
    EXPECT_EQ(forSecond->findChild<QLabel*>(QStringLiteral("headerLabel"))->text(),
              QStringLiteral("Make 2 folders..."));
    // The drop alone starts nothing; the commands wait for the Done button.
    EXPECT_EQ(core_.callCount(QStringLiteral("cloudifying")), 0);

    // Any page other than the folders page will do here, so that Done is seen to bring that page
    // back.
    frame().setStackedWidget(4);
    // Pressing a type button only chooses; the commands start with `onDoneButton`.
    forFirst->onSyncToolButton();
    forFirst->onDoneButton();
    EXPECT_EQ(page(), ReduxUIFramework::FoldersPage);
    EXPECT_EQ(cloudifyCallsAfter(3),
              lines(QStringList(
                  {cloudify(first[0], "-sync"), cloudify(first[1], "-sync"), cloudify(first[2], "-sync")})));

    // The first dialog's three calls are forgotten, so the next wait counts only the second
    // dialog's two.
    core_.clearCalls();
    forSecond->onBackupButton();
    forSecond->onDoneButton();
    EXPECT_EQ(cloudifyCallsAfter(2),
              lines(QStringList({cloudify(second[0], "-backup"), cloudify(second[1], "-backup")})));
    EXPECT_TRUE(dialogs().isEmpty());
}

TEST_F(FrameworkTest, AskingForTheTypeOfOneFolderStartsItOnceAndCancelStartsNothing) {
    setting(NimboraConstants::kPromptFolderType, 1);
    const QString kept = QStringLiteral("/home/user/Kept");
    RxUIFolderTypeDialog* const cancelled = dialogOpenedBy(
        [&] { emit frame().cloudifyPage()->folderDropped(QStringLiteral("/home/user/Dropped")); });
    RxUIFolderTypeDialog* const done =
        dialogOpenedBy([&] { emit frame().foldersPage()->folderDropped(kept); });
    ASSERT_TRUE(cancelled && done);
    EXPECT_EQ(done->path(), kept);
    EXPECT_EQ(done->windowModality(), Qt::ApplicationModal);
    // The cancelled dialog is closed first, so if it started its folder, that call would appear
    // beside the expected one and the comparison would fail.
    cancelled->onCancelButton();
    // No type button was pressed, and the command is then "-cloudify".
    done->onDoneButton();
    EXPECT_EQ(cloudifyCallsAfter(1), lines(QStringList{cloudify(kept, "-cloudify")}));
    EXPECT_TRUE(dialogs().isEmpty());
}

// Drags `data` onto the Add page's drop area and drops it there.
void dropOnAddPage(ReduxUIFramework& frame, const QMimeData& data) {
    auto* const area = frame.cloudifyPage()->findChild<QWidget*>(QStringLiteral("dropWidget"));
    // A fatal assertion returns only from this helper, which must be void for it; the calling test
    // goes on.
    ASSERT_NE(area, nullptr);
    EXPECT_TRUE(test::dragAndDrop(*area, data, QPoint(20, 20)).dragAccepted);
}

TEST_F(FrameworkTest, ALinkOrFoldersDroppedOnTheAddPageStartTheirCommandsAndShowTheFoldersPage) {
    const QString link = QStringLiteral("https://portal.test/send/0123/abcd");
    frame().setStackedWidget(0);
    QMimeData text;
    text.setText(link);
    dropOnAddPage(frame(), text);
    EXPECT_EQ(page(), ReduxUIFramework::FoldersPage);
    EXPECT_TRUE(core_.waitForCalls(QStringLiteral("addSentFilesystem"), 1));
    EXPECT_TRUE(idleCommands());
    // The link goes to the core unchanged, with an empty second argument.
    const FakeCore::Call added{QStringLiteral("addSentFilesystem"), {link, QString()}};
    EXPECT_EQ(core_.callTexts(QStringLiteral("addSentFilesystem")), QStringList{added.text()});

    const QString music = pathIn(folder_, "Music");
    const QString photos = pathIn(folder_, "Photos");
    // The tests above emit the page's signals with made-up paths. This one goes through the drop
    // handling itself, so the folders are really there.
    std::filesystem::create_directories(music.toStdString());
    std::filesystem::create_directories(photos.toStdString());
    // The settings page stored its default (ask for the type) when the window was built.
    setting(NimboraConstants::kPromptFolderType, 0);
    frame().setStackedWidget(0);
    QMimeData folders;
    folders.setUrls({QUrl::fromLocalFile(music), QUrl::fromLocalFile(photos)});
    dropOnAddPage(frame(), folders);
    EXPECT_EQ(page(), ReduxUIFramework::FoldersPage);
    EXPECT_EQ(cloudifyCallsAfter(2), lines({cloudify(music, "-cloudify"), cloudify(photos, "-cloudify")}));
}

TEST_F(FrameworkTest, DoubleClickOpensAMountedFolderThatExistsOrMountsOneThatIsNot) {
    const QString mounted = pathIn(folder_, "mounts/" + FakeCore::kNonAsciiName.toStdString());
    std::filesystem::create_directories(mounted.toStdString());
    // A file stands where the mount point of sample 7 should be, so the path exists but is no
    // folder, and it must not be opened.
    test::writeFile(folder_ / "mounts" / "Laptop Backup", "a file, not a folder");
    // Through the folders page: a double click on the folder's row.
    RxUIFolder* row = nullptr;
    for (RxUIFolder* candidate : frame().foldersPage()->findChildren<RxUIFolder*>()) {
        if (candidate->uuid() == FakeCore::sampleUuid(1)) row = candidate;
    }
    ASSERT_NE(row, nullptr);
    QTest::mouseDClick(row, Qt::LeftButton);
    EXPECT_EQ(opened_, QList<QUrl>{QUrl::fromLocalFile(mounted)});

    // The rows cover a mounted folder whose mount point is there, three that cannot be opened, one
    // that is not mounted and an unknown id. Only the unmounted one asks the core to mount, and
    // even a successful mount opens nothing at once.
    const struct {
        QString uuid;
        std::optional<bool> mountAnswer;  // nullopt: no mount asked
        QList<QUrl> opened;
        QString box;  // empty: none
    } cases[] = {
        {FakeCore::sampleUuid(1), std::nullopt, {QUrl::fromLocalFile(mounted)}, {}},
        {FakeCore::sampleUuid(7), std::nullopt, {}, {}},  // a file
        {FakeCore::sampleUuid(8), std::nullopt, {}, {}},  // missing
        {FakeCore::sampleUuid(3), std::nullopt, {}, {}},  // no mount point
        {FakeCore::sampleUuid(0), true, {}, {}},
        {FakeCore::sampleUuid(0), false, {}, QStringLiteral("Documents failed to mount")},
        {QStringLiteral("not-a-folder"), std::nullopt, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uuid.toStdString());
        opened_.clear();
        core_.clearCalls();
        if (c.mountAnswer) core_.setAnswer(QStringLiteral("mount"), *c.mountAnswer);
        if (!c.box.isEmpty()) prompts_.answer(QMessageBox::Ok);
        // The recorded messages pile up over the rows, so each row compares with the count it
        // started from.
        const int boxes = static_cast<int>(prompts_.messages().size());

        emit frame().foldersPage()->folderDoubleClicked(c.uuid);

        EXPECT_EQ(opened_, c.opened);
        EXPECT_EQ(core_.callTexts(QStringLiteral("mount")),
                  c.mountAnswer ? QStringList{QStringLiteral("mount(%1)").arg(c.uuid)} : QStringList{});
        // Fatal, because the code below reads the last message, which would be missing or belong
        // to an earlier row.
        ASSERT_EQ(prompts_.messages().size(), boxes + (c.box.isEmpty() ? 0 : 1));
        if (!c.box.isEmpty()) {
            const MessageRequest& box = prompts_.messages().last();
            EXPECT_EQ(box.text, c.box);
            EXPECT_EQ(box.title, QStringLiteral("Nimbora"));
            EXPECT_EQ(box.icon, QMessageBox::Information);
            EXPECT_EQ(box.buttons, QMessageBox::Ok);
            // The parent is the framework widget itself, not the window around it.
            EXPECT_EQ(box.parent, &frame());
        }
    }
}

TEST_F(FrameworkTest, AShareLinkOfTheCoreShowsTheSharePage) {
    const auto shareLink = [](FakeCore& core) {
        emit core.shareLinkSignal(QStringLiteral("/p"), QStringLiteral("l"));
    };
    const auto initiated = [](FakeCore& core) { emit core.shareLinkInitiated(); };
    // The two lambdas have different types, so both are wrapped in the same std::function type to
    // fit into one list.
    for (const auto& emission :
         {std::function<void(FakeCore&)>(shareLink), std::function<void(FakeCore&)>(initiated)}) {
        // Back to tab 3 each time, so the second signal has to switch the page itself and cannot
        // pass on the result of the first.
        frame().setStackedWidget(3);
        // A signal emitted on another thread reaches a widget as a queued event, so the tab
        // changes only once this thread handles events, as the wait below does.
        core_.emitFromOtherThread(emission);
        EXPECT_TRUE(test::waitUntil([&] {
            QCoreApplication::processEvents();
            return frame().currentTab() == 2;
        }));
        EXPECT_EQ(page(), ReduxUIFramework::SharePage);
    }

    // This request comes from the folders page on the same thread, so the label can be read right
    // after it, without waiting.
    emit frame().foldersPage()->requestShareLinkSignal();
    EXPECT_EQ(sharePageChild<QLabel>("instructionLabel")->text(), QStringLiteral("Creating a Share Link..."));
}

}  // namespace
}  // namespace nimbora
