// The folder-type dialog against the fake core: its title and header for one folder, several
// folders and a shell library, the three choices with their descriptions and the library's
// refusals, and the one response that Done gives before the dialog deletes itself.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QToolButton>
#include <filesystem>

#include "gui/bridge/GuiLog.h"  // prints Qt texts in failure messages
#include "gui/main/RxUIFolderTypeDialog.h"
#include "tests/gui/support/FakeCore.h"
#include "tests/support/core/TempDir.h"

namespace nimbora {
namespace {

using test::FakeCore;

// The tests compare these texts whole, line breaks included, so a change of wording in the dialog
// has to be made here too.
const QString kZededuviText = QStringLiteral(
    "This folder appears on your computer just like a normal folder.\n"
    "Nimbora instantly streams it as you use it, and it never fills up!\n"
    "All of the content is available wherever there's internet.");
const QString kSyncText = QStringLiteral(
    "This folder is copied to every device whenever you make changes.\n"
    "It will be available even when you are offline.");
const QString kBackupText = QStringLiteral(
    "This folder stays on your current computer and is automatically\n"
    "backed up to Nimbora for safe-keeping.");
// Both refusals have two blanks after the full stop, and the comparison needs them.
const QString kSyncRefusal =
    QStringLiteral("Sorry, you cannot Sync a library.  Try individual folders instead.");
const QString kBackupRefusal =
    QStringLiteral("Sorry, you cannot Backup a library.  Try individual folders instead.");

// The dialog's parts, found by their names.
struct DialogParts {
    // The dialog owns the parts, so the pointers are dead once it is deleted. findChild gives null
    // for a name or type that does not match, so renaming a widget in the dialog breaks the tests
    // here.
    explicit DialogParts(RxUIFolderTypeDialog& dialog)
        : header(dialog.findChild<QLabel*>("headerLabel")),
          description(dialog.findChild<QLabel*>("descriptionLabel")),
          zededuvi(dialog.findChild<QToolButton*>("zededuviToolButton")),
          sync(dialog.findChild<QToolButton*>("syncToolButton")),
          backup(dialog.findChild<QToolButton*>("backupToolButton")),
          done(dialog.findChild<QPushButton*>("doneButton")),
          cancel(dialog.findChild<QPushButton*>("cancelButton")) {}

    // Which choice button is held down: "zededuvi", "sync", "backup", joined when several.
    QString heldDown() const {
        // isDown is the pressed look and not the checked state. Expecting just "sync" also proves
        // that the other two are up, since a second one would give "sync+backup".
        QStringList held;
        if (zededuvi->isDown()) held << "zededuvi";
        if (sync->isDown()) held << "sync";
        if (backup->isDown()) held << "backup";
        return held.join('+');
    }

    QLabel* header;
    QLabel* description;
    QToolButton* zededuvi;
    QToolButton* sync;
    QToolButton* backup;
    QPushButton* done;
    QPushButton* cancel;
};

// The dialog is deleted on the event loop's next round after it closed.
bool deletedAfterClose(const QPointer<RxUIFolderTypeDialog>& dialog) {
    // No event loop runs in the tests, so pending deferred deletions are delivered here by asking
    // for that event type. The QPointer turns null when the dialog is destroyed. A false result
    // means no deletion was pending for it.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return dialog.isNull();
}

// The dialogs have no parent and normally delete themselves after closing. A test that keeps one
// open leaves it to TearDown.
class FolderTypeDialogTest : public ::testing::Test {
  protected:
    // A shown dialog, as the drop handlers open it.
    QPointer<RxUIFolderTypeDialog> open(const QString& path, int count) {
        auto* dialog = new RxUIFolderTypeDialog(core_, path, count);
        dialog->show();
        return dialog;
    }

    // Removes dialogs left open, for example when an ASSERT ended a test early. It runs before the
    // fixture's members are destroyed, so core_ still exists while the dialogs that were given it
    // go. topLevelWidgets returns its own list, which deleting a window does not change.
    void TearDown() override {
        for (QWidget* window : QApplication::topLevelWidgets()) {
            if (qobject_cast<RxUIFolderTypeDialog*>(window) != nullptr) delete window;
        }
    }

    // Creates the folder on disk and returns its full path in the form the tests expect back in
    // calls and responses.
    QString folderNamed(const char* name) const {
        const std::filesystem::path folder = temp_ / name;
        std::filesystem::create_directories(folder);
        return QString::fromStdString(folder.string());
    }

    FakeCore core_;
    test::TempDir temp_{"folder-type-dialog"};
};

TEST_F(FolderTypeDialogTest, OpensWithZededuviChosenAndDoneAnswersItOnceThenTheDialogGoes) {
    const QString photos = folderNamed("Photos");
    QPointer<RxUIFolderTypeDialog> dialog = open(photos, 1);
    DialogParts parts(*dialog);
    // A spy records only what is emitted after it is made, so it has to come before the click.
    QSignalSpy responses(dialog.data(), &RxUIFolderTypeDialog::response);

    EXPECT_EQ(parts.heldDown(), "zededuvi");
    EXPECT_EQ(parts.description->text(), kZededuviText);
    EXPECT_TRUE(parts.done->isVisible());
    EXPECT_TRUE(parts.done->isEnabled());
    EXPECT_EQ(parts.done->text(), "Done!");
    EXPECT_EQ(parts.cancel->text(), "Cancel");
    EXPECT_EQ(dialog->size(), QSize(580, 370));
    // Equal minimum and maximum sizes mean the user cannot resize the window.
    EXPECT_EQ(dialog->minimumSize(), dialog->maximumSize());
    // Opening for one folder asks the core exactly once, with the path unchanged, to learn whether
    // it is a library.
    EXPECT_EQ(core_.callTexts(), QStringList{"libraryDisplayName(" + photos + ")"});

    parts.done->click();
    ASSERT_EQ(responses.count(), 1);
    // The response carries the path as it was given and the chosen type as a number.
    EXPECT_EQ(responses.at(0), (QVariantList{photos, int(NimboraConstants::FolderZededuvi)}));
    EXPECT_TRUE(deletedAfterClose(dialog));
}

TEST_F(FolderTypeDialogTest, TitleAndHeaderNameTheFolderOrCountTheFolders) {
    const QString photos = folderNamed("Photos");
    // The name holds tags and an entity on purpose: read as rich text, the header would lose them.
    const QString markup = folderNamed("<img src=x.png>&amp;<b>bold");
    // Nothing creates this file. The core's answer alone makes the path a library and supplies the
    // name "Pictures".
    const QString library = QString::fromStdString((temp_ / "Pictures.library-ms").string());
    // A trailing slash is ignored when the name is taken from the path, but the root stays "/".
    // The count chooses the wording: 1 names the folder, while 3 and also 0 use the plural.
    const struct {
        QString path;
        int count;
        QString title;
        QString header;
    } cases[] = {
        {photos, 1, "Add a folder to Nimbora!", "Make 'Photos'..."},
        {photos + "/", 1, "Add a folder to Nimbora!", "Make 'Photos'..."},
        {"/", 1, "Add a folder to Nimbora!", "Make '/'..."},
        {markup, 1, "Add a folder to Nimbora!", "Make '<img src=x.png>&amp;<b>bold'..."},
        {library, 1, "Add a folder to Nimbora!", "Make 'Pictures'..."},
        {"", 3, "Add folders to Nimbora!", "Make 3 folders..."},
        {"", 0, "Add folders to Nimbora!", "Make 0 folders..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.toStdString() + " " + std::to_string(c.count));
        // Set before the dialog opens, because it asks while being built or shown. An empty answer
        // means an ordinary folder, whose header name then comes from the path.
        core_.setAnswer("libraryDisplayName", c.path == library ? QStringLiteral("Pictures") : QString());
        QPointer<RxUIFolderTypeDialog> dialog = open(c.path, c.count);
        DialogParts parts(*dialog);
        EXPECT_EQ(dialog->windowTitle(), c.title);
        EXPECT_EQ(parts.header->text(), c.header);
        // A folder's name is shown as it is, never as markup.
        EXPECT_EQ(parts.header->textFormat(), Qt::PlainText);
        // This dialog was never closed, so it would not delete itself. Without this line it would
        // stay open until TearDown.
        delete dialog;
    }
    // Several folders have no path to ask about.
    EXPECT_EQ(core_.callCount("libraryDisplayName"), 5);
}

TEST_F(FolderTypeDialogTest, ALibraryRefusesSyncAndBackupUntilZededuviIsChosenAgain) {
    const QString library = QString::fromStdString((temp_ / "Pictures.library-ms").string());
    core_.setAnswer("libraryDisplayName", QStringLiteral("Pictures"));
    QPointer<RxUIFolderTypeDialog> dialog = open(library, 1);
    DialogParts parts(*dialog);
    QSignalSpy responses(dialog.data(), &RxUIFolderTypeDialog::response);
    QSignalSpy chosen(dialog.data(), &RxUIFolderTypeDialog::buttonClicked);

    // Zededuvi comes between two refusals to show that it brings Done back and that a later
    // refusal disables it again. Backup is last so that a refused choice is still set when Done's
    // slot is called below.
    const struct {
        QToolButton* button;
        NimboraConstants::FolderTypes type;
        QString held;
        QString description;
        bool doneEnabled;
    } steps[] = {
        {parts.sync, NimboraConstants::FolderSync, "sync", kSyncRefusal, false},
        {parts.backup, NimboraConstants::FolderBackup, "backup", kBackupRefusal, false},
        {parts.zededuvi, NimboraConstants::FolderZededuvi, "zededuvi", kZededuviText, true},
        {parts.backup, NimboraConstants::FolderBackup, "backup", kBackupRefusal, false},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.held.toStdString());
        // The spy lives through all the steps, so it is emptied to count one click at a time.
        chosen.clear();
        step.button->click();
        ASSERT_EQ(chosen.count(), 1);
        EXPECT_EQ(chosen.at(0).at(0).value<NimboraConstants::FolderTypes>(), step.type);
        EXPECT_EQ(dialog->selectedType(), step.type);
        EXPECT_EQ(parts.heldDown(), step.held);
        EXPECT_EQ(parts.description->text(), step.description);
        EXPECT_EQ(parts.done->isEnabled(), step.doneEnabled);
    }
    // A refused choice gives no response, even when Done's slot is reached directly.
    dialog->onDoneButton();
    EXPECT_EQ(responses.count(), 0);
    // The refused Done must also leave the dialog open, so the user can still choose something
    // else.
    EXPECT_FALSE(deletedAfterClose(dialog));

    parts.zededuvi->click();
    parts.done->click();
    ASSERT_EQ(responses.count(), 1);
    EXPECT_EQ(responses.at(0), (QVariantList{library, int(NimboraConstants::FolderZededuvi)}));
    EXPECT_TRUE(deletedAfterClose(dialog));
}

// The same two choices that a library refuses are allowed here, with their normal descriptions and
// Done enabled. The response has an empty path, so a receiver must keep track of the folders
// itself.
TEST_F(FolderTypeDialogTest, SeveralFoldersMayBeSyncedOrBackedUpAndAnswerWithoutAPath) {
    const struct {
        const char* button;
        QString description;
        int type;
    } cases[] = {
        {"syncToolButton", kSyncText, NimboraConstants::FolderSync},
        {"backupToolButton", kBackupText, NimboraConstants::FolderBackup},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.button);
        QPointer<RxUIFolderTypeDialog> dialog = open(QString(), 3);
        DialogParts parts(*dialog);
        QSignalSpy responses(dialog.data(), &RxUIFolderTypeDialog::response);
        dialog->findChild<QToolButton*>(c.button)->click();
        EXPECT_EQ(parts.description->text(), c.description);
        EXPECT_TRUE(parts.done->isEnabled());
        parts.done->click();
        ASSERT_EQ(responses.count(), 1);
        EXPECT_EQ(responses.at(0), (QVariantList{QString(), c.type}));
        EXPECT_TRUE(deletedAfterClose(dialog));
    }
    // With three folders the core is never asked, so the library refusal cannot arise.
    EXPECT_EQ(core_.callCount("libraryDisplayName"), 0);
}

TEST_F(FolderTypeDialogTest, CancelAndTheWindowsCloseButtonAnswerNothing) {
    for (const bool byCancel : {true, false}) {
        SCOPED_TRACE(byCancel ? "Cancel" : "close button");
        QPointer<RxUIFolderTypeDialog> dialog = open(folderNamed("Music"), 1);
        QSignalSpy responses(dialog.data(), &RxUIFolderTypeDialog::response);
        // Sync is chosen first so that there is a valid choice which closing could wrongly report.
        dialog->findChild<QToolButton*>("syncToolButton")->click();
        if (byCancel) {
            DialogParts(*dialog).cancel->click();
        } else {
            // close() sends the widget the same close event as the window's own button does.
            dialog->close();
        }
        EXPECT_TRUE(deletedAfterClose(dialog));
        // The spy keeps its own list, so it can be read after the dialog is gone. Checking last
        // also covers a response given during the deletion.
        EXPECT_EQ(responses.count(), 0);
    }
}

}  // namespace
}  // namespace nimbora
