// The message box builder makes the box a request asks for, and the real prompts answer with the
// button the user chose.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include "gui/shell/NimboraConstants.h"
#include "gui/shell/UserPrompts.h"
#include "tests/gui/support/FakeTrayIcon.h"
#include "tests/gui/support/ScriptedPrompts.h"
#include "tests/support/core/TempDir.h"

namespace nimbora {
namespace {

// `name` becomes part of the test's name, so it must be unique and made of letters, digits or
// underscores. The table holds only a flag for the parent, because a QWidget cannot be built
// before the QApplication exists; the test makes the widget itself.
struct PromptBuildCase {
    const char* name;
    bool withParent;
    MessageRequest request;
};

class MessageBoxBuilderTest : public ::testing::TestWithParam<PromptBuildCase> {};

TEST_P(MessageBoxBuilderTest, BuildsTheBoxAskedFor) {
    QWidget parent;
    // A copy, because the parameter is const and the parent still has to be filled in.
    MessageRequest request = GetParam().request;
    if (GetParam().withParent) request.parent = &parent;

    // The box must be declared after `parent`. It is then destroyed first and takes itself off its
    // parent; in the other order the parent would delete the box and the unique_ptr would delete
    // it again.
    const std::unique_ptr<QMessageBox> box = buildMessageBox(request);

    EXPECT_EQ(box->parentWidget(), request.parent);
    EXPECT_EQ(box->windowTitle(), request.title);
    EXPECT_EQ(box->text(), request.text);
    EXPECT_EQ(box->informativeText(), request.informativeText);
    EXPECT_EQ(box->detailedText(), request.detailedText);
    EXPECT_EQ(box->standardButtons(), request.buttons);
    EXPECT_EQ(box->windowModality(), request.modality);
    if (request.defaultButton != QMessageBox::NoButton) {
        // The two getters return different pointer types, so one side is cast to the common base
        // class for the comparison.
        EXPECT_EQ(static_cast<QAbstractButton*>(box->defaultButton()), box->button(request.defaultButton));
    }
    // A picture takes the place of the standard icon: QMessageBox falls back to NoIcon once a
    // pixmap is set. So the icon asked for is compared only when there is no picture.
    if (request.iconPicture.isEmpty()) {
        EXPECT_EQ(box->icon(), request.icon);
    } else {
        EXPECT_EQ(box->iconPixmap().size(), QPixmap(request.iconPicture).size());
        // Two null pixmaps have the same size, 0 by 0, so the size check alone would also pass for
        // a picture that failed to load.
        EXPECT_FALSE(box->iconPixmap().isNull());
    }
}

// The inner braces fill MessageRequest by position: parent, icon, picture, title, text,
// informative text, detailed text, buttons, default button and modality. A change in the order of
// its fields has to be followed here. The third case carries markup and non-Latin letters, which
// must reach the box unchanged.
INSTANTIATE_TEST_SUITE_P(Requests, MessageBoxBuilderTest,
                         ::testing::Values(PromptBuildCase{"CriticalWithoutParent",
                                                           false,
                                                           {nullptr,
                                                            QMessageBox::Critical,
                                                            {},
                                                            "Systray",
                                                            "No system tray available",
                                                            {},
                                                            {},
                                                            QMessageBox::Ok,
                                                            QMessageBox::NoButton,
                                                            Qt::ApplicationModal}},
                                           PromptBuildCase{
                                               "WindowModalQuestion",
                                               false,
                                               {nullptr,
                                                QMessageBox::Question,
                                                {},
                                                "You are about to quit Nimbora!",
                                                "Quit Nimbora and install the update?",
                                                "Please close any files and folders being used by Nimbora.",
                                                {},
                                                QMessageBox::Yes | QMessageBox::No,
                                                QMessageBox::Yes,
                                                Qt::WindowModal}},
                                           PromptBuildCase{"ParentWithoutDefault",
                                                           true,
                                                           {nullptr,
                                                            QMessageBox::Question,
                                                            {},
                                                            "Nimbora",
                                                            "Ünïcödé 日本 <b>busy</b>. Force?",
                                                            {},
                                                            {},
                                                            QMessageBox::Ok | QMessageBox::Cancel,
                                                            QMessageBox::NoButton,
                                                            Qt::ApplicationModal}},
                                           PromptBuildCase{"PictureAndDetails",
                                                           false,
                                                           {nullptr,
                                                            QMessageBox::Information,
                                                            ":/icons/nimboraAppIcon.png",
                                                            {},
                                                            "Copied",
                                                            {},
                                                            "line 1\nline 2",
                                                            QMessageBox::Yes | QMessageBox::No,
                                                            QMessageBox::No,
                                                            Qt::ApplicationModal}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Runs `act` on the box once it is shown and modal.
void onModalBox(std::function<void(QMessageBox*)> act) {
    // The timer fires only when an event loop runs, and that is the loop ask() starts for its
    // modal box. So this must be called before ask(), which would otherwise block with nobody to
    // answer. `act` has to close the box or destroy it, since ask() returns only then.
    QTimer::singleShot(0, [act = std::move(act)] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        act(box);
    });
}

TEST(DialogPromptsTest, AnswersTheButtonChosenOrTheEscapeButton) {
    struct Case {
        const char* name;
        QMessageBox::StandardButtons buttons;
        std::function<void(QMessageBox*)> act;
        QMessageBox::StandardButton answer;
    };
    const Case cases[] = {
        {"clicked Yes", QMessageBox::Yes | QMessageBox::No,
         [](QMessageBox* box) { box->button(QMessageBox::Yes)->click(); }, QMessageBox::Yes},
        {"Escape on Yes/No", QMessageBox::Yes | QMessageBox::No,
         [](QMessageBox* box) {
             // The key goes straight to the box, so the result does not depend on which widget has
             // the focus. QMessageBox answers Escape with its escape button, here No for Yes/No
             // and Cancel for Ok/Cancel.
             QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
             QApplication::sendEvent(box, &escape);
         },
         QMessageBox::No},
        {"Escape on Ok/Cancel", QMessageBox::Ok | QMessageBox::Cancel,
         [](QMessageBox* box) {
             QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
             QApplication::sendEvent(box, &escape);
         },
         QMessageBox::Cancel},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DialogPrompts prompts;
        MessageRequest request;
        request.title = "Nimbora";
        request.text = c.name;
        request.buttons = c.buttons;
        onModalBox(c.act);
        EXPECT_EQ(prompts.ask(request), c.answer);
    }
}

// A box whose parent goes while it is open goes with it, and answers that nothing was chosen.
TEST(DialogPromptsTest, ParentDeletedWhileOpenAnswersNoButton) {
    // On the heap, because it is deleted in the middle of ask(); a widget on the stack would be
    // destroyed a second time at the end of the test.
    auto* parent = new QWidget;
    MessageRequest request;
    request.parent = parent;
    request.text = "Are you sure you want to remove 'x' folder?";
    request.buttons = QMessageBox::Ok | QMessageBox::Cancel;
    // Deleting the parent deletes the box as its child while ask() is still waiting on it. ask()
    // must therefore notice that the box is gone and not read the answer from it. `request.parent`
    // dangles from here on and is not used again.
    onModalBox([parent](QMessageBox*) { delete parent; });
    EXPECT_EQ(DialogPrompts().ask(request), QMessageBox::NoButton);
}

// The chooser answers the folder or files chosen, byte-exact, and nothing when cancelled.
TEST(DialogPromptsTest, ChoosersAnswerThePathsChosen) {
    const test::TempDir folders("prompts");
    const QString folder = QString::fromStdString((folders / "Ünïcödé 日本 ✓").string());
    // On Linux a backslash is an ordinary character in a file name. The answer must keep it and
    // not turn `a\b.txt` into a folder and a file.
    const QString file = folder + "/a\\b.txt";
    // The open modes accept only files that exist, so this one is written first. The SaveFile case
    // names new.txt, which does not exist and need not.
    test::writeFile((folders / "Ünïcödé 日本 ✓" / "a\\b.txt").string(), "x");
    struct Case {
        FileRequest::Mode mode;
        QString chosen;  // empty: cancelled
        QStringList answer;
    };
    const Case cases[] = {
        {FileRequest::Mode::ExistingFolder, folder, {folder}},
        {FileRequest::Mode::OpenFiles, file, {file}},
        {FileRequest::Mode::SaveFile, folder + "/new.txt", {folder + "/new.txt"}},
        {FileRequest::Mode::OpenFile, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        // `c` can be captured by reference because choosePaths() runs the timer in its own event
        // loop and returns before the loop moves to the next case.
        QTimer::singleShot(0, [&c] {
            auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            ASSERT_NE(dialog, nullptr);
            if (c.chosen.isEmpty()) return dialog->reject();
            dialog->selectFile(c.chosen);
            static_cast<QDialog*>(dialog)->accept();  // QFileDialog::accept, protected there
            // accept() leaves the dialog open when it does not like the selection, and
            // choosePaths() would then wait for ever. Rejecting it turns the hang into a failure
            // that names the path.
            if (dialog->isVisible()) {
                ADD_FAILURE() << "the chooser did not take " << c.chosen.toStdString();
                dialog->reject();
            }
        });
        FileRequest request;
        request.mode = c.mode;
        request.caption = "Choose";
        request.folder = folder;
        // Qt's own dialog is a widget in this process, so the timer can find it as the active
        // modal widget and drive it; a native chooser could not be reached this way.
        request.options = QFileDialog::DontUseNativeDialog;
        EXPECT_EQ(DialogPrompts().choosePaths(request), c.answer);
    }
}

TEST(ShellPicturesTest, EveryPictureOfTheConstantsIsCompiledIn) {
    for (const char* path : {NimboraConstants::kAppIcon, NimboraConstants::kTrayIconIdle,
                             NimboraConstants::kTrayIconUpgrade, NimboraConstants::kTrayIconWorking}) {
        // QPixmap reports a path it cannot load only by being null, so a missing resource would
        // otherwise show up merely as an empty icon.
        EXPECT_FALSE(QPixmap(path).isNull()) << path;
    }
}

// The fakes fail the test on a prompt nobody expected and on a tray message the platform could not
// show, so a test cannot pass over either unnoticed.
TEST(PromptFakesTest, FailTheTestOnWhatNobodyExpected) {
    MessageRequest question;
    question.title = "Nimbora";
    FileRequest chooser;
    chooser.caption = "Select a Folder";

    test::ScriptedPrompts prompts;
    prompts.answer(QMessageBox::Yes);
    prompts.choose({"/tmp/a"});
    EXPECT_EQ(prompts.ask(question), QMessageBox::Yes);
    EXPECT_EQ(prompts.choosePaths(chooser), QStringList{"/tmp/a"});
    // No answer is left, so the fake records a failure and returns NoButton.
    // EXPECT_NONFATAL_FAILURE wants exactly one failure with the given text, so the comparison
    // inside it must itself hold.
    EXPECT_NONFATAL_FAILURE(EXPECT_EQ(prompts.ask(question), QMessageBox::NoButton),
                            "unexpected message box");
    // Answers for boxes and for choosers are kept apart. The chooser call below fails although an
    // Ok is waiting, and that Ok is still there for the next box.
    prompts.answer(QMessageBox::Ok);
    EXPECT_NONFATAL_FAILURE(EXPECT_TRUE(prompts.choosePaths(chooser).isEmpty()), "unexpected chooser");
    EXPECT_EQ(prompts.ask(question), QMessageBox::Ok);
    // Unexpected requests are recorded too: the boxes answered Yes, NoButton and Ok make 3, and
    // the two choosers make 2.
    EXPECT_EQ(prompts.messages().size(), 3);
    EXPECT_EQ(prompts.fileRequests().size(), 2);
    // The leftover answer is reported when the fake is destroyed, so the inner block must end
    // within the macro for the failure to be caught there.
    EXPECT_NONFATAL_FAILURE(
        {
            test::ScriptedPrompts unused;
            unused.answer(QMessageBox::Yes);
        },
        "never asked for");

    test::FakeTrayIcon tray;
    // With messages switched off, showing one must fail the test, as the text would never reach
    // the user on such a platform.
    tray.setSupportsMessages(false);
    EXPECT_NONFATAL_FAILURE(tray.showMessage("Success!", "x", QSystemTrayIcon::Information, 50000),
                            "messages are unsupported");
}

}  // namespace
}  // namespace nimbora
