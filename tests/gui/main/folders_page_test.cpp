// The folders page's commands, drops, pastes, search field, spinner, menus and pictures, against
// the fake core, scripted prompts and, for the commands sent to the running instance, a listener
// on the command channel.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QDragEnterEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QMovie>
#include <QPixmap>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QToolButton>
#include <algorithm>

#include "gui/main/RxUIDialogStack.h"
#include "gui/main/RxUISearch.h"
#include "gui/shell/MessengerReceiver.h"
#include "tests/gui/main/FoldersPageFixture.h"
#include "tests/gui/support/ChannelListening.h"
#include "tests/support/core/TempDir.h"

namespace nimbora::test {
namespace {

using FoldersPageCommandsTest = FoldersPageTest;
using Call = FakeCore::Call;

// The first argument of each signal a spy caught, as a text (a list joined with "|").
QStringList texts(const QSignalSpy& spy) {
    QStringList texts;
    for (const QList<QVariant>& arguments : spy) {
        // A plain string also reports that it converts to a list, so the type id tells the two
        // apart and a string is read as it stands. A real list becomes one text, such as
        // "/home/user/B|/home/user/A", so a single comparison of the result covers both how many
        // signals came and what they carried.
        const QVariant& first = arguments.at(0);
        texts.append(first.canConvert<QStringList>() && first.typeId() != QMetaType::QString
                         ? first.toStringList().join('|')
                         : first.toString());
    }
    return texts;
}

// The core's calls of `name`, as texts.
QStringList callsOf(const FakeCore& core, const char* name) {
    return core.callTexts(QString::fromLatin1(name));
}

// A mounted folder (sample 7) goes through getSendThisReqLink1 by its mount point alone. One that
// is not mounted goes through getSendThisReqLink2 by its uuid, followed by its mount point if it
// has one and by its name if it has none.
TEST_F(FoldersPageCommandsTest, SendPassesTheMountPointOrTheUuidWithAPathOrName) {
    CoreApi::MountedFileSystems folders = FakeCore::sampleFolders();
    // Turns sample 3 into a folder that is not mounted yet still has a location, the case between
    // samples 0 and 7: the uuid must then travel with the path and not with the name.
    folders[uuid(3)].state = FileSystemState_NotMounted;
    folders[uuid(3)].mountPoint = QStringLiteral("/home/user/Nimbora/Photos 2026");
    fill(folders);
    const struct {
        int sample;
        Call call;
    } cases[] = {
        // Never mounted here: the uuid and the name, not the working folder.
        {0, Call{"getSendThisReqLink2", {uuid(0), "Documents"}}},
        {3, Call{"getSendThisReqLink2", {uuid(3), "/home/user/Nimbora/Photos 2026"}}},
        {7, Call{"getSendThisReqLink1", {"/home/user/Nimbora/Laptop Backup"}}},
    };
    QSignalSpy requests(&page(), &ReduxUIFoldersWidget::requestShareLinkSignal);
    QSignalSpy pages(&page(), &ReduxUIFoldersWidget::changeWidget);
    // The two spies live through the whole loop, so their counts add up: 1, 2 and 3 after the
    // three cases.
    int sent = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sample);
        core_.clearCalls();
        select(uuid(c.sample));
        page().onShareButtonClicked();
        ++sent;
        // The wait returns as soon as the first call is in; draining the thread pool afterwards
        // lets a surplus call from a worker arrive too, so that the exact comparison of the call
        // list would catch it.
        ASSERT_TRUE(core_.waitForCalls(c.call.name, 1));
        QThreadPool::globalInstance()->waitForDone();
        EXPECT_EQ(core_.callTexts(c.call.name), QStringList{c.call.text()});
        EXPECT_EQ(requests.count(), sent);
        EXPECT_EQ(pages.count(), sent);
        EXPECT_EQ(pages.last().at(0).toInt(), 2);
    }
    // Nothing selected: nothing sent.
    page().updateSelection(false);
    page().onShareButtonClicked();
    EXPECT_EQ(requests.count(), sent);
}

// The first unmount is never forced. If the core answers true, that is the end of it; if it
// answers false, the page asks, and Ok leads to a second unmount with true while Cancel leaves it
// at the one failed call.
TEST_F(FoldersPageCommandsTest, DeactivateAsksOnlyWhenBusyAndForcesOnOk) {
    fill(FakeCore::sampleFolders());
    const struct {
        bool unmounts;
        QMessageBox::StandardButton answer;  // NoButton: no question
        QStringList unmountCalls;
    } cases[] = {
        {true, QMessageBox::NoButton, {"unmount(" + uuid(1) + ", false)"}},
        {false, QMessageBox::Ok, {"unmount(" + uuid(1) + ", false)", "unmount(" + uuid(1) + ", true)"}},
        {false, QMessageBox::Cancel, {"unmount(" + uuid(1) + ", false)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        core_.clearCalls();
        core_.queueAnswer(QStringLiteral("unmount"), c.unmounts);
        // An answer is queued just for the cases that should ask. The message count is compared
        // with the one taken before the signal, so the first case also shows that a successful
        // unmount asks nothing.
        if (c.answer != QMessageBox::NoButton) prompts_.answer(c.answer);
        const int asked = prompts_.messages().size();
        emit row(uuid(1))->deactivateSignal();
        EXPECT_EQ(callsOf(core_, "unmount"), c.unmountCalls);
        EXPECT_EQ(prompts_.messages().size(), asked + (c.answer != QMessageBox::NoButton ? 1 : 0));
    }
    // This is the question of the Cancel case, the last one in the table. It names the folder by
    // its full path, where the removal question further down uses the bare name.
    const MessageRequest& question = prompts_.messages().last();
    EXPECT_EQ(question.text, "/home/user/Nimbora/" + FakeCore::kNonAsciiName + " is busy. Force deactivate?");
    EXPECT_EQ(question.title, QStringLiteral("Nimbora"));
    EXPECT_EQ(question.buttons, QMessageBox::Ok | QMessageBox::Cancel);
    EXPECT_EQ(question.parent, &page());
}

// The question comes before any core call, so Cancel leaves both the core and the selection
// untouched. After Ok a mounted folder is unmounted, by force if the plain attempt fails, and then
// removed; sample 0 is not mounted and goes straight to the removal.
TEST_F(FoldersPageCommandsTest, RemoveAsksThenUnmountsAMountedFolderAndRemovesIt) {
    fill(FakeCore::sampleFolders());
    const struct {
        int sample;
        QMessageBox::StandardButton answer;
        QVariant unmounts;  // the answer of the first unmount
        QStringList calls;
    } cases[] = {
        {7, QMessageBox::Cancel, {}, {}},
        {7, QMessageBox::Ok, true, {"unmount(" + uuid(7) + ", false)", "removeFilesystem(" + uuid(7) + ")"}},
        {7,
         QMessageBox::Ok,
         false,
         {"unmount(" + uuid(7) + ", false)", "unmount(" + uuid(7) + ", true)",
          "removeFilesystem(" + uuid(7) + ")"}},
        {0, QMessageBox::Ok, {}, {"removeFilesystem(" + uuid(0) + ")"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.calls.join(' ').toStdString());
        core_.clearCalls();
        // An invalid variant marks the cases in which no unmount is expected, so no answer is
        // queued for them.
        if (c.unmounts.isValid()) core_.queueAnswer(QStringLiteral("unmount"), c.unmounts);
        prompts_.answer(c.answer);
        select(uuid(c.sample));
        // Created after select(), so the signal of the selection itself is not counted and the one
        // signal after Ok is the selection being dropped.
        QSignalSpy selections(&page(), &ReduxUIFoldersWidget::folderSelected);
        emit row(uuid(c.sample))->uncloudifySignal();
        // Calls are fetched by name and joined, so `calls` in the table must list the unmounts
        // before the removal.
        QStringList calls = callsOf(core_, "unmount") + callsOf(core_, "removeFilesystem");
        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ(page().selectedUuid().isEmpty(), c.answer == QMessageBox::Ok);
        EXPECT_EQ(selections.count(), c.answer == QMessageBox::Ok ? 1 : 0);
        // An answer left over from this case must not reach the unmount of the next one.
        core_.clearAnswer(QStringLiteral("unmount"));
    }
    EXPECT_EQ(prompts_.messages().first().text,
              QStringLiteral("Are you sure you want to remove 'Laptop Backup' folder?"));
    // Nothing selected: no question.
    page().onUncloudifyButtonClicked();
    // One question for each of the four cases. The forced unmount of the third case adds none, in
    // contrast to deactivation, and neither does the command without a selection.
    EXPECT_EQ(prompts_.messages().size(), 4);
}

TEST_F(FoldersPageCommandsTest, ActivateMountsAndDropsTheSelection) {
    fill(FakeCore::sampleFolders());
    select(uuid(0));
    QSignalSpy selections(&page(), &ReduxUIFoldersWidget::folderSelected);
    child<QToolButton>("activateButton")->click();
    EXPECT_EQ(callsOf(core_, "mount"), QStringList{"mount(" + uuid(0) + ")"});
    ASSERT_EQ(selections.count(), 1);
    // The second argument of folderSelected says whether a folder is selected now; false reports
    // the dropped selection, which also takes the activate button away.
    EXPECT_FALSE(selections.first().at(1).toBool());
    EXPECT_TRUE(child<QToolButton>("activateButton")->isHidden());
    // The row's own signal names its folder, so this mount works without the test selecting the
    // row first.
    emit row(uuid(7))->activateSignal();
    EXPECT_EQ(callsOf(core_, "mount").size(), 2);
}

// Sample 0 has no mount point. Passed through a QDir, an empty path would come out as the working
// folder, so the text has to stay empty instead of showing a place the folder was never at.
TEST_F(FoldersPageCommandsTest, FolderInfoNamesAnEmptyMountPointAsEmpty) {
    fill(FakeCore::sampleFolders());
    for (int sample : {0, 7}) {
        prompts_.answer(QMessageBox::Ok);
        emit row(uuid(sample))->folderInfoSignal();
        const MessageRequest& info = prompts_.messages().last();
        EXPECT_EQ(info.icon, QMessageBox::Information);
        EXPECT_EQ(info.text, sample == 0 ? QStringLiteral("Documents") : QStringLiteral("Laptop Backup"));
        EXPECT_EQ(info.informativeText,
                  sample == 0 ? QString() : QStringLiteral("/home/user/Nimbora/Laptop Backup"));
    }
}

// The folder's name becomes the last part of the new path, so it is checked before the chooser
// opens. Empty names, "." and ".." are refused, as is any name holding a slash or a null
// character: "../../etc" would lead out of the chosen folder. A backslash is an ordinary character
// here and passes.
TEST_F(FoldersPageCommandsTest, ANewPathJoinsTheChosenFolderAndAUsableName) {
    const struct {
        QString name;
        bool usable;
    } cases[] = {
        {"Laptop Backup", true},
        {"", false},
        {".", false},
        {"..", false},
        {"../../etc", false},
        {"a/b", false},
        {QString("a") + QChar(u'\0') + "b", false},
        {"back\\slash", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        CoreApi::MountedFileSystems folders = FakeCore::sampleFolders();
        folders[uuid(7)].description = c.name;
        fill(folders);
        core_.clearCalls();
        select(uuid(7));
        // The queued reply has to match the prompt that will come: a usable name leads to the
        // folder chooser, an unusable one to a warning in its place.
        if (c.usable) {
            prompts_.choose({"/home/user/Elsewhere"});
        } else {
            prompts_.answer(QMessageBox::Ok);
        }
        // Taken before the command, so that a refused name can be shown to have opened no chooser
        // at all.
        const int choosers = prompts_.fileRequests().size();
        emit row(uuid(7))->changeMountPointSignal();
        if (c.usable) {
            EXPECT_EQ(callsOf(core_, "changeMountPoint"),
                      QStringList{"changeMountPoint(" + uuid(7) + ", /home/user/Elsewhere/" + c.name + ")"});
            const FileRequest& chooser = prompts_.fileRequests().last();
            EXPECT_EQ(chooser.caption, QStringLiteral("Choose a new location for this folder"));
            EXPECT_EQ(chooser.mode, FileRequest::Mode::ExistingFolder);
            EXPECT_EQ(chooser.folder, QDir::homePath());
        } else {
            EXPECT_TRUE(callsOf(core_, "changeMountPoint").isEmpty());
            EXPECT_EQ(prompts_.fileRequests().size(), choosers);
            EXPECT_EQ(prompts_.messages().last().icon, QMessageBox::Warning);
        }
    }
    // A cancelled chooser changes nothing.
    prompts_.choose({});
    // Folder 7 still bears the name from the table's last row, "back\slash". That row has to be a
    // usable one, or the command would stop at the warning and never reach the cancelled chooser.
    core_.clearCalls();
    emit row(uuid(7))->changeMountPointSignal();
    EXPECT_TRUE(callsOf(core_, "changeMountPoint").isEmpty());
}

// The commands sent through the command channel reach the fake core through a listener here.
class FoldersPageChannelTest : public FoldersPageTest {
  protected:
    void SetUp() override {
        // The page sends its commands to this socket and the receiver below listens on it, so both
        // must be given the same path. The failed assertion of a listener that cannot start keeps
        // the test body from running.
        context_.commands.socketPath = QString::fromStdString((folder_ / "command").string());
        ASSERT_TRUE(test::startListening(receiver_));
    }

    // Declared before the receiver because the receiver's initializer reads its path; in this
    // order it is also destroyed after the receiver, so the folder outlives the listener.
    TempDir folder_{"folders-page-channel"};
    MessengerReceiver receiver_{
        CommandContext{&core_, QString::fromStdString((folder_ / "command").string())}};
};

TEST_F(FoldersPageChannelTest, EmptyFoldersAreCreatedAndCloudifiedOrRefusedByName) {
    const QString home = QString::fromStdString((folder_ / "home").string());
    // Creates "home" along with "Taken". The new folders below need that parent to exist, while
    // "home/missing" is left out on purpose for the failing case.
    ASSERT_TRUE(QDir().mkpath(home + "/Taken"));
    const struct {
        // A pointer to the page's method lets the three commands run through the same checks, with
        // their differing texts held beside it.
        void (ReduxUIFoldersWidget::*command)();
        QString caption, cloudify, failure;
    } kinds[] = {
        {&ReduxUIFoldersWidget::createEmptyZededuviFolder, "Create an Empty Zededuvi Folder", "-cloudify",
         "Failed to create '"},
        {&ReduxUIFoldersWidget::createEmptySyncFolder, "Create an Empty Sync Folder", "-sync",
         "Failed to create folder '"},
        {&ReduxUIFoldersWidget::createEmptyBackupFolder, "Create an Empty Backup Folder", "-backup",
         "Failed to create folder '"},
    };
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.cloudify.toStdString());
        core_.clearCalls();
        // The flag is part of the name, as in "New -sync", so no kind finds the folder that an
        // earlier kind has already created.
        const QString fresh = home + "/New " + kind.cloudify;
        prompts_.choose({fresh});
        (page().*kind.command)();
        // The folder must be there as soon as the command returns. The cloudify request travels
        // through the channel and arrives later, which is why it is waited for.
        EXPECT_TRUE(QFileInfo(fresh).isDir());
        ASSERT_TRUE(core_.waitForCalls(QStringLiteral("cloudifying"), 1));
        EXPECT_EQ(callsOf(core_, "cloudifying"),
                  QStringList{"cloudifying(" + fresh + ", " + kind.cloudify + ")"});
        EXPECT_EQ(prompts_.fileRequests().last().caption, kind.caption);
        EXPECT_EQ(prompts_.fileRequests().last().mode, FileRequest::Mode::SaveFile);

        // An existing folder, one under a missing parent, a one-character answer, a cancel.
        prompts_.choose({home + "/Taken"});
        prompts_.answer(QMessageBox::Ok);
        prompts_.choose({home + "/missing/Deep"});
        prompts_.answer(QMessageBox::Ok);
        // A path of one character counts as no choice, just like the empty answer after it.
        // Neither creates a folder or shows a message, so no Ok is queued for them and the four
        // runs below add two messages, not four.
        prompts_.choose({"/"});
        prompts_.choose({});
        const int messages = prompts_.messages().size();
        // One run for each queued file answer, in the order they were queued.
        for (int i = 0; i < 4; ++i) (page().*kind.command)();
        ASSERT_EQ(prompts_.messages().size(), messages + 2);
        const MessageRequest& taken = prompts_.messages().at(messages);
        EXPECT_EQ(taken.text, kind.failure + "Taken'!");
        EXPECT_EQ(taken.informativeText, QStringLiteral("Please use a different folder name"));
        EXPECT_EQ(taken.icon, QMessageBox::Critical);
        EXPECT_EQ(taken.parent, nullptr);
        // The missing parent is not created on the way, and the message names the last part of the
        // path, not the whole of it.
        EXPECT_EQ(prompts_.messages().at(messages + 1).text, kind.failure + "Deep'!");
        QThreadPool::globalInstance()->waitForDone();
        // The call for the fresh folder is still on record, so a second one would mean that one of
        // the four runs had sent something. As requests arrive through the channel, their absence
        // shows only after some time has been allowed for them.
        EXPECT_FALSE(core_.waitForCalls(QStringLiteral("cloudifying"), 2, std::chrono::milliseconds(300)));
    }
}

TEST_F(FoldersPageCommandsTest, AnExistingFolderIsOfferedToTheFramework) {
    QSignalSpy dropped(&page(), &ReduxUIFoldersWidget::folderDropped);
    prompts_.choose({"/home/user/Music"});
    // The root counts as no choice, so two runs of the command must end in a single signal.
    prompts_.choose({"/"});
    page().addExistingFolder();
    page().addExistingFolder();
    ASSERT_EQ(dropped.count(), 1);
    EXPECT_EQ(dropped.first().at(0).toString(), QStringLiteral("/home/user/Music"));
    EXPECT_EQ(prompts_.fileRequests().first().caption, QStringLiteral("Select a Folder to Add To Nimbora"));
}

// --- Drops, pastes and the overlay ---

QMimeData* mimeOf(const char* kind) {
    // The object has no parent and belongs to the caller. A kind that matches none of the texts
    // below gives empty data, not an error, so the spelling in a test's table has to agree with
    // the one here.
    auto* data = new QMimeData;
    const QString kindText = QString::fromLatin1(kind);
    if (kindText == "link") data->setText("https://portal.test/send/0123");
    if (kindText == "capital link") data->setText("HTTP://portal.test/send/0123");
    if (kindText == "text") data->setText("just some words");
    if (kindText == "html alone names no link") data->setHtml("<b>bold</b>");
    if (kindText == "one folder") data->setUrls({QUrl::fromLocalFile("/home/user/A")});
    if (kindText == "two folders")
        data->setUrls({QUrl::fromLocalFile("/home/user/B"), QUrl::fromLocalFile("/home/user/A")});
    // A web address held as a url entry, where "link" holds one as text. The drop test expects a
    // signal for the text form and none for this one.
    if (kindText == "web url") data->setUrls({QUrl("https://portal.test/send/9")});
    if (kindText == "ftp url") data->setUrls({QUrl("ftp://files.test/x")});
    if (kindText == "no urls") data->setUrls({});
    if (kindText == "image") data->setImageData(QImage(4, 4, QImage::Format_RGB32));
    return data;
}

// What was dropped is judged at the drop: the page accepts the enter event even for data such as
// an image that then leads to no signal. Links keep their capitals, and several folders arrive in
// one signal in the order they were dragged, B before A.
TEST_F(FoldersPageCommandsTest, DropsEmitOneSignalOfTheirKind) {
    const struct {
        const char* kind;
        QString link;         // linkDropped once with it, unless null
        QString folder;       // folderDropped once with it, unless null
        QStringList folders;  // foldersDropped once with it, when `several`
        bool several;
    } cases[] = {
        {"link", "https://portal.test/send/0123", {}, {}, false},
        {"capital link", "HTTP://portal.test/send/0123", {}, {}, false},
        {"web url", {}, {}, {}, false},
        {"text", {}, {}, {}, false},
        {"html alone names no link", {}, {}, {}, false},
        {"one folder", {}, "/home/user/A", {}, false},
        {"two folders", {}, {}, {"/home/user/B", "/home/user/A"}, true},
        {"ftp url", {}, {}, {}, false},
        {"image", {}, {}, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        // New spies for each case start at zero, so the comparisons below also show that the other
        // two signals stayed silent.
        QSignalSpy links(&page(), &ReduxUIFoldersWidget::linkDropped);
        QSignalSpy folder(&page(), &ReduxUIFoldersWidget::folderDropped);
        QSignalSpy folders(&page(), &ReduxUIFoldersWidget::foldersDropped);
        // The events keep just a pointer to the data, so it has to live until both have been
        // delivered.
        std::unique_ptr<QMimeData> data(mimeOf(c.kind));
        QDragEnterEvent enter(QPoint(100, 200), Qt::CopyAction, data.get(), Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(&page(), &enter);
        EXPECT_TRUE(enter.isAccepted());
        QDropEvent drop(QPointF(100, 200), Qt::CopyAction, data.get(), Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(&page(), &drop);
        // A null text stands for "no signal expected", which differs from a signal carrying an
        // empty text: the first gives an empty list, the second a list with one empty entry.
        EXPECT_EQ(texts(links), c.link.isNull() ? QStringList{} : QStringList{c.link});
        EXPECT_EQ(texts(folder), c.folder.isNull() ? QStringList{} : QStringList{c.folder});
        EXPECT_EQ(texts(folders), c.several ? QStringList{c.folders.join('|')} : QStringList{});
    }
}

TEST_F(FoldersPageCommandsTest, APastedWebLinkGoesOnAndOtherTextOpensOneOverlay) {
    QSignalSpy links(&page(), &ReduxUIFoldersWidget::linkDropped);
    QApplication::clipboard()->setText(QStringLiteral("HTTPS://portal.test/send/77"));
    page().onPasteAction();
    ASSERT_EQ(links.count(), 1);
    EXPECT_EQ(links.first().at(0).toString(), QStringLiteral("HTTPS://portal.test/send/77"));
    EXPECT_EQ(page().overlay(), nullptr);

    // The leading space alone keeps this from being taken as a link. Clipboard text is judged as
    // it stands, while the overlay's own field trims what is typed.
    QApplication::clipboard()->setText(QStringLiteral(" https://portal.test/send/77"));
    page().onPasteAction();
    RxUIDialogStack* overlay = page().overlay();
    ASSERT_NE(overlay, nullptr);
    EXPECT_EQ(overlay->currentIndex(), 3);
    // Both halves are rounded down before the subtraction, and the expected value must do the
    // same: a page 840 wide with an overlay 301 wide gives 420 - 150 = 270, where (840 - 301) / 2
    // would give 269.
    EXPECT_EQ(overlay->pos(), QPoint(page().width() / 2 - overlay->width() / 2, 100));
    EXPECT_FALSE(overlay->isHidden());

    // A second paste while it is open does nothing, whatever the clipboard holds.
    QApplication::clipboard()->setText(QStringLiteral("more words"));
    page().onPasteAction();
    EXPECT_EQ(page().findChildren<RxUIDialogStack*>().size(), 1);
    EXPECT_EQ(links.count(), 1);
}

TEST_F(FoldersPageCommandsTest, TheOverlaysFieldTakesOnlyATrimmedWebLink) {
    const struct {
        QString typed;
        QString link;  // null: a message and no link
    } cases[] = {
        {" https://portal.test/send/5 \n", "https://portal.test/send/5"},
        {"HTTP://portal.test/send/6", "HTTP://portal.test/send/6"},
        {"Documents", {}},
        {"", {}},
        {"file:///home/user/x", {}},
    };
    // This text must not be a web link, or the paste in the loop would pass it on and open no
    // overlay to type into.
    QApplication::clipboard()->setText(QStringLiteral("not a link"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed.toStdString());
        QSignalSpy links(&page(), &ReduxUIFoldersWidget::linkDropped);
        page().onPasteAction();
        RxUIDialogStack* overlay = page().overlay();
        ASSERT_NE(overlay, nullptr);
        // Input that is no web link brings up a message, which needs its answer queued before
        // onShareLinkInput() is called.
        if (c.link.isNull()) prompts_.answer(QMessageBox::Ok);
        const int messages = prompts_.messages().size();
        overlay->findChild<QLineEdit*>(QStringLiteral("lineEdit"))->setText(c.typed);
        overlay->onShareLinkInput();
        EXPECT_EQ(texts(links), c.link.isNull() ? QStringList{} : QStringList{c.link});
        EXPECT_EQ(prompts_.messages().size(), messages + (c.link.isNull() ? 1 : 0));
        // The close forgot the overlay; the next paste opens a new one.
        EXPECT_EQ(page().overlay(), nullptr);
        // The closed overlay is deleted through a posted event that would otherwise wait for an
        // event loop. Delivering it here lets the next line see the overlay gone and gives the
        // next case a page without a leftover one.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(page().findChildren<RxUIDialogStack*>().isEmpty());
    }
}

// --- Search field, spinner, menus, pictures ---

TEST_F(FoldersPageCommandsTest, TheSearchPopupNeedsThreeCharactersAndTheClearButtonHidesIt) {
    fill(FakeCore::sampleFolders());
    QLineEdit* field = page().searchInput();
    RxUISearch* popup = page().searchPopup();
    auto* clear = child<QPushButton>("clearSearchButton");
    // isHidden() reads the widget's own state. isVisible() would also depend on the page being on
    // screen, which this test never asks for.
    ASSERT_TRUE(popup->isHidden());
    field->setText("ph");
    EXPECT_TRUE(popup->isHidden());
    EXPECT_TRUE(clear->isHidden());
    field->setText("pho");
    EXPECT_FALSE(popup->isHidden());
    // Under the field, within the page.
    const QPoint fieldBottomLeft = field->mapTo(&page(), QPoint(0, field->height()));
    EXPECT_EQ(popup->y(), fieldBottomLeft.y());
    // The popup starts at the field's left edge but moves left when it would stick out of the
    // page. With a field at 700, a page 839 wide and a popup 300 wide, that is min(700, 539) =
    // 539.
    EXPECT_EQ(popup->x(), std::min(fieldBottomLeft.x(), page().width() - popup->width()));
    // QRect::right() is the last column inside the rectangle, hence the page's width less one.
    EXPECT_LE(popup->geometry().right(), page().width() - 1);
    EXPECT_FALSE(clear->isHidden());
    field->setText("ph");
    EXPECT_TRUE(popup->isHidden());
    field->setText("pho");
    // Emptying the field by editing hides the clear button but leaves the popup open, unlike the
    // step from "pho" to "ph". The clear button's click, tested next, empties the field and closes
    // the popup as well.
    field->setText("");
    EXPECT_TRUE(clear->isHidden());
    EXPECT_FALSE(popup->isHidden());
    field->setText("phot");
    clear->click();
    EXPECT_TRUE(field->text().isEmpty());
    EXPECT_TRUE(popup->isHidden());
    EXPECT_TRUE(clear->isHidden());
}

// The popup stays under the field when the page is laid out only as it is shown: a search typed
// before the page shows, and a page shown again at another width (a window resized while another
// page was in front).
TEST_F(FoldersPageCommandsTest, TheSearchPopupIsUnderTheFieldOnceThePageIsShown) {
    fill(FakeCore::sampleFolders());
    QLineEdit* field = page().searchInput();
    RxUISearch* popup = page().searchPopup();
    // Works out the expected place anew at each call, from where the layout has put the field by
    // then. The lower bound of 0 keeps a popup wider than the page at the left edge.
    const auto underTheField = [&] {
        const QPoint below = field->mapTo(&page(), QPoint(0, field->height()));
        return QPoint(std::max(0, std::min(below.x(), page().width() - popup->width())), below.y());
    };
    // The text is typed while the page has yet to be shown, so the popup opens before the field
    // has its final place.
    page().resize(900, 500);
    field->setText(QStringLiteral("pho"));
    // The first width is the one the text was typed at; the other two change while the page is
    // hidden, once wider and once narrower.
    for (const int width : {900, 1300, 750}) {
        page().resize(width, 500);
        page().show();
        // Lets the pending show and layout events run, so the field and the popup have settled
        // before they are compared.
        QApplication::processEvents();
        ASSERT_FALSE(popup->isHidden());
        EXPECT_EQ(popup->pos(), underTheField()) << width;
        // Guards the comparison above: if the field had not been laid out and still sat at the
        // left, the popup could match it without having moved at all.
        EXPECT_GT(field->mapTo(&page(), QPoint(0, 0)).x(), page().width() / 2)
            << "the field sits at the right";
        EXPECT_GE(popup->x() + popup->width(), field->mapTo(&page(), QPoint(field->width(), 0)).x()) << width;
        // The next resize has to happen on a hidden page, as that is the case under test.
        page().hide();
    }
}

TEST_F(FoldersPageCommandsTest, OverlappingLinkAdditionsKeepTheSpinnerUntilBothAreDone) {
    auto* spinner = child<QLabel>("loadingAnimLabel");
    ASSERT_TRUE(spinner->isHidden());
    // Additions are counted: two starts make 2, the first end leaves 1 and the spinner running,
    // the second leaves 0 and stops it. Whether an addition ended with true or false makes no
    // difference.
    emit core_.addingSentFilesystem();
    emit core_.addingSentFilesystem();
    EXPECT_FALSE(spinner->isHidden());
    EXPECT_EQ(spinner->movie()->state(), QMovie::Running);
    emit core_.doneAddingSentFilesystem(true);
    EXPECT_FALSE(spinner->isHidden());
    emit core_.doneAddingSentFilesystem(false);
    EXPECT_TRUE(spinner->isHidden());
    EXPECT_NE(spinner->movie()->state(), QMovie::Running);
}

TEST_F(FoldersPageCommandsTest, ARightClickOnTheListBackgroundOpensThePageMenuAndDropsTheSelection) {
    fill(FakeCore::sampleFolders());
    // The size is fixed because the click point below is too: it has to fall inside the page but
    // under the last row, which the assertion on childAt() confirms.
    page().resize(839, 420);
    page().show();
    select(uuid(1));
    QSignalSpy selections(&page(), &ReduxUIFoldersWidget::folderSelected);
    const QPoint below(400, 400);  // under the last of seven rows
    ASSERT_EQ(page().childAt(below), child<QWidget>("mainFoldersView"));
    QMouseEvent press(QEvent::MouseButtonPress, below, page().mapToGlobal(below), Qt::RightButton,
                      Qt::RightButton, Qt::NoModifier);
    // The menu must open without an event loop of its own, or this call would not return until the
    // menu was closed.
    QCoreApplication::sendEvent(&page(), &press);
    EXPECT_TRUE(page().pageMenu()->isVisible());
    ASSERT_EQ(selections.count(), 1);
    EXPECT_FALSE(selections.first().at(1).toBool());
    page().pageMenu()->hide();

    // A right click on a row selects it and opens the row's menu, not the page's.
    RxUIFolder* target = row(uuid(7));
    QWidget* name = target->findChild<QWidget*>(QStringLiteral("folderNameLabel"));
    const QPoint inName(5, 5);
    // The press lands on a label inside the row. A mouse press that no child accepts travels up
    // through the parents, so this shows that it does not reach the page and open the page's menu.
    QMouseEvent rowPress(QEvent::MouseButtonPress, inName, name->mapToGlobal(inName), Qt::RightButton,
                         Qt::RightButton, Qt::NoModifier);
    QCoreApplication::sendEvent(name, &rowPress);
    EXPECT_FALSE(page().pageMenu()->isVisible());
    // The row's menu belongs to the release, which is sent to the row itself. By then the row is
    // also the selected one.
    QMouseEvent rowRelease(QEvent::MouseButtonRelease, QPointF(5, 5), target->mapToGlobal(QPointF(5, 5)),
                           Qt::RightButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &rowRelease);
    EXPECT_EQ(page().selectedUuid(), uuid(7));
    ASSERT_NE(target->lastMenu(), nullptr);
    EXPECT_TRUE(target->lastMenu()->isVisible());
    EXPECT_FALSE(page().pageMenu()->isVisible());
    target->lastMenu()->hide();

    // The sort button pops its menu up without waiting for it.
    child<QToolButton>("sortButton")->click();
    EXPECT_TRUE(page().sortMenu()->isVisible());
    page().sortMenu()->hide();

    QStringList entries;
    // Separators have no text and show up as empty entries, so the comparison fixes their places
    // as well. The "&" marks and the trailing spaces are part of the texts.
    for (QAction* action : page().pageMenu()->actions()) entries.append(action->text());
    EXPECT_EQ(entries, (QStringList{"&Create New ", "&Add an Existing Folder    ", "&Paste a Share Link", "",
                                    "&Arrange By ", "", "&Refresh View"}));
}

TEST(FoldersPagePicturesTest, EveryPictureOfThePageLoads) {
    for (const char* name :
         {":reduxAssets/toolbarSendButton.png", ":reduxAssets/toolbarSendButton_Hover.png",
          ":reduxAssets/toolbarSendButton_Pressed.png", ":reduxAssets/toolbarSendButton_Disabled.png",
          ":reduxAssets/toolbarRemoveButton.png", ":reduxAssets/toolbarRemoveButton_Hover.png",
          ":reduxAssets/toolbarRemoveButton_Pressed.png", ":reduxAssets/toolbarRemoveButton_Disabled.png",
          ":reduxAssets/toolbarActivateButton.png", ":reduxAssets/toolbarActivateButton_Pressed.png",
          ":reduxAssets/toolbarOptionsButton.png", ":reduxAssets/toolbarOptionsButton_Pressed.png",
          ":reduxAssets/searchBarBG.png", ":/reduxAssets/headerFrameBG.png",
          ":/reduxAssets/foldersWidgetBG.png", ":/reduxAssets/toolbarBG.png", ":/icons/magnify.png",
          ":/icons/cancel.png"}) {
        // A picture that is missing or cannot be decoded gives a null pixmap and no error, so
        // without this check it would just leave a blank spot on the page.
        EXPECT_FALSE(QPixmap(QString::fromLatin1(name)).isNull()) << name;
    }
    QMovie spinner(QStringLiteral(":/reduxAssets/loading3.gif"));
    EXPECT_TRUE(spinner.isValid());
    // A single frame would load as valid but not move; more than one is what makes it an
    // animation.
    EXPECT_GT(spinner.frameCount(), 1);
}

}  // namespace
}  // namespace nimbora::test
