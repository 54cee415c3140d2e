// The main window's tab strip against the fake core: the order of its tabs, clicks and setTab()
// with their pictures, the Folders tab's bubble, and drops of file URLs of temporary folders. The
// commands that drops start are read where they end: a "This" command goes through a real command
// channel to a receiver of this process, which hands it to the fake core.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QLabel>
#include <QLayout>
#include <QMimeData>
#include <QPixmap>
#include <QPushButton>
#include <QSignalSpy>
#include <QThreadPool>
#include <QToolButton>
#include <QUrl>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>

#include "gui/bridge/GuiLog.h"  // prints Qt texts in failure messages
#include "gui/main/ReduxUITabHandler.h"
#include "gui/main/RxUIFolderTypeDialog.h"
#include "gui/main/RxUITab.h"
#include "gui/shell/GuiSettings.h"
#include "gui/shell/MessengerReceiver.h"
#include "gui/shell/ShellParts.h"
#include "tests/gui/support/ChannelListening.h"
#include "tests/gui/support/FakeCore.h"
#include "tests/gui/support/ScriptedPrompts.h"
#include "tests/support/core/TempDir.h"
#include "tests/support/core/ThreadTestHelpers.h"

namespace nimbora {
namespace {

using test::FakeCore;

// The comparison is by exact text, so the spacing and the closing semicolon count: "tabIconBG.png"
// must give "background-image: url(:/reduxAssets/tabIconBG.png);".
QString pictureStyle(const QString& picture) {
    return QStringLiteral("background-image: url(:/reduxAssets/%1);").arg(picture);
}

// The data of a drag from the file manager: the file URLs of `paths`, then `others`.
std::unique_ptr<QMimeData> urlsOf(const QStringList& paths, const QList<QUrl>& others = {}) {
    QList<QUrl> urls;
    for (const QString& path : paths) urls.append(QUrl::fromLocalFile(path));
    auto data = std::make_unique<QMimeData>();
    data->setUrls(urls + others);
    return data;
}

// A drag entering `widget` with `data`, then leaving it; whether the widget accepted it.
bool dragOver(QWidget* widget, const QMimeData& data) {
    // A drop event starts out ignored, so isAccepted() turns true only if a handler accepts it.
    // The event keeps a bare pointer to the data, which is enough because sendEvent() returns
    // after the handling.
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(widget, &enter);
    // The leave ends this drag for Qt, so the next one starts without a leftover target.
    QDragLeaveEvent leave;
    QCoreApplication::sendEvent(widget, &leave);
    return enter.isAccepted();
}

// A drag entering `widget` with `data` and dropped there. As in a real drag, the drop reaches the
// widget only when it accepted the drag's entry.
void dropOn(QWidget* widget, const QMimeData& data) {
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(widget, &enter);
    if (!enter.isAccepted()) {
        QDragLeaveEvent leave;
        QCoreApplication::sendEvent(widget, &leave);
        return;
    }
    QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(widget, &drop);
}

// Finds the dialogs among the application's windows, since they have no parent to search from. A
// dialog that was closed but is not deleted yet is not visible and does not count.
QList<RxUIFolderTypeDialog*> openDialogs() {
    QList<RxUIFolderTypeDialog*> dialogs;
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (auto* dialog = qobject_cast<RxUIFolderTypeDialog*>(window);
            dialog != nullptr && dialog->isVisible())
            dialogs.append(dialog);
    }
    return dialogs;
}

// Joins the strip to a fake core by way of a real channel: a drop makes the strip start commands
// on the global thread pool, and those sent over socketPath_ arrive at receiver_, which calls
// core_. Tests therefore wait for the pool before they read core_.
class TabStripTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // gtest skips the test body after a fatal failure here, so no drop is made without a
        // listening receiver; TearDown() still runs.
        ASSERT_TRUE(test::startListening(receiver_));
        strip_.setContext(context_);
    }

    void TearDown() override {
        // The dialogs have no parent, so nothing else would delete those that a failed test leaves
        // open. openDialogs() returns a list of its own, which deleting does not disturb.
        for (RxUIFolderTypeDialog* dialog : openDialogs()) delete dialog;
        // Commands may still run on the pool and use the core and the channel, so they must end
        // before the members are destroyed.
        QThreadPool::globalInstance()->waitForDone();
        // GuiSettings is not part of the fixture, so a value left here could carry over and change
        // what a drop does in the next test.
        GuiSettings::remove(QString::fromLatin1(NimboraConstants::kPromptFolderType));
        GuiSettings::remove(QString::fromLatin1(NimboraConstants::kFolderType));
    }

    RxUITab* tab(const char* name) const { return strip_.findChild<RxUITab*>(name); }

    QString folderNamed(const QString& name) const {
        const std::filesystem::path folder = temp_ / name.toStdString();
        std::filesystem::create_directories(folder);
        return QString::fromStdString(folder.string());
    }

    // Waits for `count` calls of `name` on the fake core in all, then for the command pool to be
    // idle; the calls' texts.
    QStringList waitForCommands(const QString& name, int count) {
        // EXPECT is used since ASSERT macros return without a value and cannot stand in a function
        // that returns one. `count` covers the calls made since the last clearCalls().
        EXPECT_TRUE(core_.waitForCalls(name, count));
        EXPECT_TRUE(test::waitUntil(
            [] {
                QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
                // An idle pool means that a surplus command has run too, so it shows up in the
                // returned list instead of after the comparison.
                return QThreadPool::globalInstance()->activeThreadCount() == 0;
            },
            std::chrono::seconds(30)));
        return core_.callTexts(name);
    }

    // The order of the members matters: the socket path is made from temp_, and receiver_ and
    // context_ are built from core_ and that path. Destruction runs backwards, so strip_ goes
    // first and the core and the folder last.
    test::TempDir temp_{"tab-strip"};
    FakeCore core_;
    test::ScriptedPrompts prompts_;
    const QString socketPath_ = QString::fromStdString((temp_ / "run" / "command").string());
    MessengerReceiver receiver_{CommandContext{&core_, socketPath_}};
    const ShellContext context_{core_, prompts_, CommandContext{&core_, socketPath_}, {}};
    ReduxUITabHandler strip_;
};

TEST_F(TabStripTest, ShowsFoldersAddSendSettingsHelpWithTheSyncTabHidden) {
    QStringList shown;
    QLayout* layout = strip_.layout();
    for (int i = 0; i < layout->count(); ++i) {
        QWidget* widget = layout->itemAt(i)->widget();
        // isHidden() tells whether the widget itself is hidden. isVisible() would be false for all
        // of them, since the test never shows the strip.
        if (widget != nullptr && !widget->isHidden()) shown.append(widget->objectName());
    }
    EXPECT_EQ(shown, (QStringList{"tabManage", "dividerLabel1", "tabStorage", "tabShare", "dividerLabel2",
                                  "tabSettings", "tabGetHelp", "expandLabel"}));
    // The tab is hidden but still exists, which the next test relies on when it clicks and selects
    // it.
    EXPECT_TRUE(tab("tabSync")->isHidden());
    EXPECT_EQ(strip_.size(), QSize(113, 500));
}

TEST_F(TabStripTest, ClicksReportTheTabIdsAndSetTabSelectsOneTabOrNone) {
    // The selected pictures have no common ending: Send and Folders use "_Active", the others
    // "_Selected", so both names are spelled out.
    const struct {
        const char* name;
        int id;
        QString plain;
        QString selected;
    } tabs[] = {
        {"tabStorage", NimboraConstants::TabStorage, "tabIconAdd.png", "tabIconAdd_Selected.png"},
        {"tabSync", NimboraConstants::TabSync, "tabIconAddSync.png", "tabIconAddSync_Selected.png"},
        {"tabShare", NimboraConstants::TabShare, "tabIconSend.png", "tabIconSend_Active.png"},
        {"tabManage", NimboraConstants::TabManage, "tabIconFolders.png", "tabIconFolders_Active.png"},
        {"tabSettings", NimboraConstants::TabSettings, "tabIconSettings.png", "tabIconSettings_Selected.png"},
        {"tabGetHelp", NimboraConstants::TabGetHelp, "tabIconHelp.png", "tabIconHelp_Selected.png"},
    };
    QSignalSpy clicks(&strip_, &ReduxUITabHandler::tabClicked);
    for (const auto& t : tabs) {
        SCOPED_TRACE(t.name);
        clicks.clear();
        // The press alone counts as the click; no release is sent. The event goes straight to the
        // tab, so the hidden Sync tab answers as well.
        QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton,
                          Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(tab(t.name), &press);
        EXPECT_EQ(clicks.count(), 1);
        // value() gives an empty default where an index is out of range, so a missing signal fails
        // the check and does not end the program.
        EXPECT_EQ(clicks.value(0).value(0).toInt(), t.id);
        // Every picture of the strip is compiled in.
        EXPECT_FALSE(QPixmap(":/reduxAssets/" + t.plain).isNull());
        EXPECT_FALSE(QPixmap(":/reduxAssets/" + t.selected).isNull());
    }

    // 9 is no tab's id; 1 selects the hidden Sync tab.
    for (const int selectedId : {int(NimboraConstants::TabManage), 9, int(NimboraConstants::TabSync),
                                 int(NimboraConstants::TabGetHelp)}) {
        SCOPED_TRACE(selectedId);
        // The ids come in this order so that a call must also undo the one before: after
        // TabManage, 9 matches no row and all six tabs go back to "tabIconBG.png" and their plain
        // pictures.
        strip_.setTab(selectedId);
        for (const auto& t : tabs) {
            SCOPED_TRACE(t.name);
            const bool selected = t.id == selectedId;
            EXPECT_EQ(tab(t.name)->styleSheet(),
                      pictureStyle(selected ? "tabIconBG_Selected.png" : "tabIconBG.png"));
            EXPECT_EQ(tab(t.name)->findChild<QLabel*>("pixLabel")->styleSheet(),
                      pictureStyle(selected ? t.selected : t.plain));
        }
    }
    // A style sheet that names a missing picture still compares equal, so the background and
    // divider files are looked up on their own.
    for (const char* picture : {"tabIconBG.png", "tabIconBG_Selected.png", "tabIconDivider.png"})
        EXPECT_FALSE(QPixmap(QStringLiteral(":/reduxAssets/") + picture).isNull()) << picture;
}

TEST_F(TabStripTest, TheFoldersBubbleShowsOnlyACountAboveZero) {
    QLabel* bubble = tab("tabManage")->findChild<QLabel*>("notifyLabel");
    EXPECT_TRUE(bubble->isHidden());
    // Shown and hidden take turns, so each row needs a change from the state before: 12 shows, 0
    // hides, 1 shows again and -1 hides like 0.
    const struct {
        int count;
        bool shown;
        QString text;
    } cases[] = {{12, true, "12"}, {0, false, ""}, {1, true, "1"}, {-1, false, ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        strip_.setNotifyCount(c.count);
        EXPECT_EQ(!bubble->isHidden(), c.shown);
        if (c.shown) {
            EXPECT_EQ(bubble->text(), c.text);
        }
    }
    // No other tab has a bubble shown.
    for (RxUITab* other : strip_.tabs()) {
        if (other != tab("tabManage")) {
            EXPECT_TRUE(other->findChild<QLabel*>("notifyLabel")->isHidden());
        }
    }
}

TEST_F(TabStripTest, DraggingOverSendOpensItAndTheDropSharesEachFileUrlsAbsolutePath) {
    const QString folder = folderNamed("Holiday");
    const QString file = QString::fromStdString((temp_ / "notes.txt").string());
    std::ofstream(file.toStdString()) << "x";
    QSignalSpy clicks(&strip_, &ReduxUITabHandler::tabClicked);

    const auto data = urlsOf({folder, file}, {QUrl("https://www.example.org/page")});
    EXPECT_TRUE(dragOver(tab("tabShare"), *data));
    ASSERT_EQ(clicks.count(), 1);
    EXPECT_EQ(clicks.value(0).value(0).toInt(), NimboraConstants::TabShare);

    // The drop's entry and the drop itself open the page again.
    dropOn(tab("tabShare"), *data);
    EXPECT_EQ(clicks.count(), 3);
    EXPECT_EQ(waitForCommands("getSendThisReqLink1", 2).size(), 2);
    QStringList shared = core_.callTexts("getSendThisReqLink1");
    // The commands run on the pool and may arrive in either order. The expected list is in sorted
    // order already, as "Holiday" comes before "notes.txt".
    shared.sort();
    EXPECT_EQ(shared,
              (QStringList{"getSendThisReqLink1(" + folder + ")", "getSendThisReqLink1(" + file + ")"}));
    // The web page gave nothing: no other call.
    EXPECT_EQ(core_.calls().size(), 2);
}

TEST_F(TabStripTest, OtherDragsOpenTheTabOnlyForUrlsTextOrHtmlAndSettingsAndHelpTakeNone) {
    auto text = std::make_unique<QMimeData>();
    text->setText("some words");
    auto html = std::make_unique<QMimeData>();
    html->setHtml("<b>words</b>");
    auto other = std::make_unique<QMimeData>();
    other->setData("application/x-nimbora-other", "data");
    const auto folder = urlsOf({folderNamed("Music")});
    const struct {
        const char* tab;
        const QMimeData* data;
        bool accepted;
    } cases[] = {
        {"tabStorage", text.get(), true},     {"tabStorage", html.get(), true},
        {"tabManage", folder.get(), true},    {"tabStorage", other.get(), false},
        {"tabSettings", folder.get(), false}, {"tabGetHelp", folder.get(), false},
        {"tabSettings", text.get(), false},
    };
    QSignalSpy clicks(&strip_, &ReduxUITabHandler::tabClicked);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tab) + " " + c.data->formats().join(' ').toStdString());
        clicks.clear();
        EXPECT_EQ(dragOver(tab(c.tab), *c.data), c.accepted);
        EXPECT_EQ(clicks.count(), c.accepted ? 1 : 0);
    }

    // Drops without URLs, and any drop on Settings or Help, start nothing; only the entries of
    // the text and the HTML open their tabs.
    GuiSettings::writeInt(QString::fromLatin1(NimboraConstants::kPromptFolderType), 0);
    clicks.clear();
    const struct {
        const char* tab;
        const QMimeData* data;
    } drops[] = {{"tabSettings", folder.get()},
                 {"tabGetHelp", folder.get()},
                 {"tabStorage", text.get()},
                 {"tabShare", html.get()}};
    for (const auto& d : drops) {
        QSignalSpy dropped(tab(d.tab), &RxUITab::folderDropped);
        dropOn(tab(d.tab), *d.data);
        EXPECT_EQ(dropped.count(), 0) << d.tab;
    }
    EXPECT_EQ(clicks.count(), 2);
    // A command started by mistake would run on the pool, so a count of zero means something only
    // once the pool is idle.
    QThreadPool::globalInstance()->waitForDone();
    EXPECT_TRUE(openDialogs().isEmpty());
    EXPECT_EQ(core_.calls().size(), 0);
}

TEST_F(TabStripTest, FoldersDroppedOnAddOrFoldersGetTheSettingsTypeWithoutAsking) {
    // The stored type picks the command: 1 is "-sync", 2 is "-backup", and 0, a missing key or an
    // unknown value such as 7 all give "-cloudify".
    const struct {
        const char* tab;
        std::optional<int> folderType;  // nullopt: absent
        QString coreCommand;
    } cases[] = {
        {"tabStorage", 1, "-sync"},     {"tabManage", 2, "-backup"},
        {"tabStorage", 0, "-cloudify"}, {"tabManage", std::nullopt, "-cloudify"},
        {"tabStorage", 7, "-cloudify"},
    };
    // A space and a letter outside ASCII must come through the URL and the channel unchanged.
    const QStringList folders = {folderNamed("One"), folderNamed("Two words"), folderNamed("Drei ü")};
    GuiSettings::writeInt(QString::fromLatin1(NimboraConstants::kPromptFolderType), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tab) + " " + c.coreCommand.toStdString());
        core_.clearCalls();
        if (c.folderType) {
            GuiSettings::writeInt(QString::fromLatin1(NimboraConstants::kFolderType), *c.folderType);
        } else {
            // The row before has left its value, so "absent" must be made by removing the key.
            GuiSettings::remove(QString::fromLatin1(NimboraConstants::kFolderType));
        }
        QSignalSpy clicks(&strip_, &ReduxUITabHandler::tabClicked);
        dropOn(tab(c.tab), *urlsOf(folders));
        EXPECT_EQ(clicks.count(), 2);  // the entry and the drop

        QStringList cloudified = waitForCommands("cloudifying", 3);
        cloudified.sort();
        QStringList expected;
        for (const QString& folder : folders)
            expected.append("cloudifying(" + folder + ", " + c.coreCommand + ")");
        expected.sort();
        EXPECT_EQ(cloudified, expected);
        EXPECT_TRUE(openDialogs().isEmpty());
    }
}

TEST_F(TabStripTest, WithTheQuestionOnEachDroppedFolderGetsADialogOfItsOwn) {
    GuiSettings::writeInt(QString::fromLatin1(NimboraConstants::kPromptFolderType), 1);
    // A stored type does not spare the user the question: with 1 stored, three dialogs still open,
    // and the answers below give "-backup" and "-cloudify" instead of "-sync".
    GuiSettings::writeInt(QString::fromLatin1(NimboraConstants::kFolderType), 1);
    const QStringList folders = {folderNamed("Photos"), folderNamed("Music"), folderNamed("Letters")};
    QSignalSpy clicks(&strip_, &ReduxUITabHandler::tabClicked);
    dropOn(tab("tabStorage"), *urlsOf(folders));
    ASSERT_EQ(clicks.count(), 2);  // the entry and the drop
    EXPECT_EQ(clicks.value(0).value(0).toInt(), NimboraConstants::TabStorage);

    const QList<RxUIFolderTypeDialog*> dialogs = openDialogs();
    // Fatal, because the answers below are paired with the dialogs by index.
    ASSERT_EQ(dialogs.size(), 3);
    QStringList asked;
    for (RxUIFolderTypeDialog* dialog : dialogs) {
        asked.append(dialog->path());
        EXPECT_EQ(dialog->windowModality(), Qt::ApplicationModal);
        EXPECT_EQ(dialog->parent(), nullptr);
    }
    asked.sort();
    QStringList expectedAsked = folders;
    expectedAsked.sort();
    EXPECT_EQ(asked, expectedAsked);
    QThreadPool::globalInstance()->waitForDone();
    EXPECT_EQ(core_.callCount("cloudifying"), 0) << "nothing starts before an answer";

    // Each answer starts its own folder once, as the type chosen in its dialog.
    const struct {
        const char* button;  // nullptr: Cancel
        QString coreCommand;
    } answers[] = {{"backupToolButton", "-backup"}, {nullptr, ""}, {"zededuviToolButton", "-cloudify"}};
    QStringList expected;
    // topLevelWidgets() promises no order, so any folder may get any answer; the expected text
    // therefore takes its folder from the dialog itself.
    for (int i = 0; i < dialogs.size(); ++i) {
        if (answers[i].button == nullptr) {
            dialogs[i]->findChild<QPushButton*>("cancelButton")->click();
            continue;
        }
        dialogs[i]->findChild<QToolButton*>(answers[i].button)->click();
        // The path is read before "doneButton" is clicked, as that click closes the dialog.
        expected.append("cloudifying(" + dialogs[i]->path() + ", " + answers[i].coreCommand + ")");
        dialogs[i]->findChild<QPushButton*>("doneButton")->click();
    }
    QStringList cloudified = waitForCommands("cloudifying", 2);
    cloudified.sort();
    expected.sort();
    EXPECT_EQ(cloudified, expected);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(openDialogs().isEmpty());
}

TEST_F(TabStripTest, ATabWithoutTheProgramStartsNothing) {
    // This tab is never given a context. Its signal still reports the drop, but no dialog opens
    // and no command starts.
    RxUITab lone;
    lone.setIconForTab(NimboraConstants::TabStorage, false);
    QSignalSpy dropped(&lone, &RxUITab::folderDropped);
    dropOn(&lone, *urlsOf({folderNamed("Alone")}));
    EXPECT_EQ(dropped.count(), 1);
    QThreadPool::globalInstance()->waitForDone();
    EXPECT_TRUE(openDialogs().isEmpty());
    EXPECT_EQ(core_.calls().size(), 0);
}

}  // namespace
}  // namespace nimbora
