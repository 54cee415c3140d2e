// The about box: its version texts, the system information it copies to the clipboard (with the
// block cache's size as stored), and the update button's states around the updater's answers.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QSysInfo>
#include <QTest>
#include <memory>
#include <vector>

#include "gui/account/RxUIAboutDialog.h"
#include "gui/shell/BuildVersion.h"
#include "gui/shell/NimboraConstants.h"
#include "gui/shell/ShellParts.h"
#include "gui/shell/UpdaterApi.h"
#include "tests/gui/support/FakeCore.h"
#include "tests/gui/support/ScriptedPrompts.h"

namespace nimbora {
namespace {

// An updater that records the checks it is asked for; the test emits its answers.
class AboutBoxUpdater : public UpdaterApi {
  public:
    // Only records the request and emits nothing, so a check stays pending until the test sends a
    // signal itself.
    void startListeningForUpdates(bool explicitCheck, int intervalMs) override {
        checks.push_back({explicitCheck, intervalMs});
    }
    QString offeredVersion() const override { return QString(); }
    bool checkPackage(QString*) override { return false; }
    bool startInstaller(QString*) override { return false; }

    // One entry per check in call order: whether it was explicit, and the interval in
    // milliseconds.
    std::vector<std::pair<bool, int>> checks;
};

// Each call opens the program's own settings store, so a value written here is the one the box
// finds.
QSettings aboutBoxSettings() {
    return QSettings(NimboraConstants::kSettingsOrganization, NimboraConstants::kSettingsApplication);
}

class AboutBoxTest : public ::testing::Test {
  protected:
    // The stored size outlives a test, so it is removed before and after; otherwise one test's
    // value could show up in another.
    AboutBoxTest() { aboutBoxSettings().remove(NimboraConstants::kCacheSize); }
    ~AboutBoxTest() override { aboutBoxSettings().remove(NimboraConstants::kCacheSize); }

    // Returns the concrete type so that a test can call onUpdateButton directly. The updater may
    // be null, and it must outlive the box.
    std::unique_ptr<RxUIAboutDialog> makeBox(UpdaterApi* updater) {
        return std::make_unique<RxUIAboutDialog>(context_, updater);
    }
    // Finds the button by object name and gives null when there is none, so renaming it in the
    // dialog breaks these tests.
    static QPushButton* updateButton(QWidget& box) { return box.findChild<QPushButton*>("updateButton"); }

    test::FakeCore core_;
    test::ScriptedPrompts prompts_;
    // Built from core_ and prompts_, so it has to be declared after them.
    ShellContext context_{core_, prompts_, CommandContext{&core_, QString()}, [](const QUrl&) {}};
};

TEST_F(AboutBoxTest, ShowsTheProgramsAndTheCoresVersions) {
    core_.setAnswer("coreVersion", QString("NimboraCore Dec 01 2026 09:30:00"));
    AboutBoxUpdater updater;
    // Goes through the factory instead of makeBox, so the creation path is covered too.
    const std::unique_ptr<QWidget> box = createAboutBox(context_, &updater);

    EXPECT_EQ(box->windowTitle(), "About Nimbora...");
    EXPECT_EQ(box->size(), QSize(402, 189));
    EXPECT_EQ(box->minimumSize(), box->maximumSize()) << "a box of fixed size";
    // Two lines: the program's version, then the core's answer word for word.
    EXPECT_EQ(box->findChild<QLabel*>("versionLabel")->text(),
              "NimboraUI:" + buildVersionString() + "\nNimboraCore Dec 01 2026 09:30:00");
    EXPECT_EQ(box->findChild<QLabel*>("titleLabel")->text(), "Nimbora");
    EXPECT_EQ(updateButton(*box)->text(), "Check for updates");
    EXPECT_TRUE(updateButton(*box)->isEnabled());
    EXPECT_EQ(box->findChild<QPushButton*>("sysInfoButton")->text(), "Copy System Info to Clipboard");
    EXPECT_FALSE(box->findChild<QLabel*>("pixLabel")->pixmap().isNull()) << ":/icons/nimboraAppIcon.png";
}

TEST_F(AboutBoxTest, CopiesTheSystemInformationWithTheStoredCacheSize) {
    struct CacheCase {
        const char* name;
        QVariant stored;  // invalid: absent
        const char* line;
    };
    // Sizes are in GB. Text such as "nan" and "inf" converts to a double, so a successful
    // conversion is not enough. 1.8e10 GB is about 1.93e19 bytes, above the 64-bit limit of about
    // 1.84e19.
    const std::vector<CacheCase> cases = {
        {"10", 10.0, "Cache Size: 10 GB."},
        {"2.5", 2.5, "Cache Size: 2.5 GB."},
        {"six significant digits", 123.456789, "Cache Size: 123.457 GB."},
        {"absent", QVariant(), "Cache Size not specified yet."},
        {"below 1", 0.5, "Cache Size not specified yet."},
        {"not a number", QString("nan"), "Cache Size not specified yet."},
        {"infinite", QString("inf"), "Cache Size not specified yet."},
        {"beyond 64-bit bytes", 1.8e10, "Cache Size not specified yet."},
        {"text", QString("ten"), "Cache Size not specified yet."},
    };
    // One box serves all cases and is built before any value is stored, so it has to read the
    // setting at each click.
    const std::unique_ptr<RxUIAboutDialog> box = makeBox(nullptr);
    const QString versions = "NimboraUI:" + buildVersionString() + "\n" + core_.coreVersion();
    for (const CacheCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.stored.isValid()) {
            aboutBoxSettings().setValue(NimboraConstants::kCacheSize, c.stored);
        } else {
            aboutBoxSettings().remove(NimboraConstants::kCacheSize);
        }
        // Emptied so that the text of the case before can't pass for this one's.
        QApplication::clipboard()->clear();
        // The answer is set before the click because the message is asked for while the click is
        // being handled.
        prompts_.answer(QMessageBox::Ok);

        box->findChild<QPushButton*>("sysInfoButton")->click();

        const QString expected = versions + "\n" + c.line + "\n----------------\n\n" +
                                 QSysInfo::prettyProductName() + "; kernel " + QSysInfo::kernelType() + " " +
                                 QSysInfo::kernelVersion() + "; CPU " + QSysInfo::currentCpuArchitecture();
        EXPECT_EQ(QApplication::clipboard()->text(), expected);
        ASSERT_FALSE(prompts_.messages().isEmpty());
        const MessageRequest& shown = prompts_.messages().back();
        EXPECT_EQ(shown.icon, QMessageBox::Information);
        EXPECT_EQ(shown.text, "System Information Copied to Clipboard!");
        // The message's details must match the clipboard exactly, so the user can see what was
        // copied.
        EXPECT_EQ(shown.detailedText, expected);
        EXPECT_EQ(shown.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
        EXPECT_EQ(shown.parent, box.get());
    }
}

TEST_F(AboutBoxTest, UpdateButtonWaitsForTheUpdatersAnswerOrTheWindowsClose) {
    AboutBoxUpdater updater;
    const std::unique_ptr<RxUIAboutDialog> box = makeBox(&updater);
    QPushButton* const button = updateButton(*box);
    const auto expectButton = [&](const char* text, bool enabled) {
        EXPECT_EQ(button->text(), text);
        EXPECT_EQ(button->isEnabled(), enabled);
    };
    box->show();

    // A check whose feed never answers: "Checking..." until the window closes, and reset when it
    // opens again.
    button->click();
    // The button is disabled while a check is pending, so a second click can't start another.
    expectButton("Checking...", false);
    // An explicit check, with an interval of 7,200,000 ms, which is two hours.
    EXPECT_EQ(updater.checks, (std::vector<std::pair<bool, int>>{{true, 7200000}}));
    box->close();
    // The reset is expected at the close already, not only when the box is shown again.
    expectButton("Check for updates", true);
    box->show();
    expectButton("Check for updates", true);

    // Nothing newer, twice: each answer resets the button and the window stays.
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        button->click();
        expectButton("Checking...", false);
        // The signal is emitted on the same thread and handled before emit returns, so the button
        // can be checked at once.
        emit updater.updateUnavailableSignal();
        expectButton("Check for updates", true);
        EXPECT_TRUE(box->isVisible());
    }
    // The check abandoned by closing the window plus one for each of the two rounds.
    EXPECT_EQ(updater.checks.size(), 3u);

    // An update on offer closes the box (the updater's window takes over).
    button->click();
    emit updater.updateAvailableSignal();
    // The box is closed but still owned by the test, so closing may hide it but must not delete
    // it. The button is back in its first state for the next opening.
    EXPECT_FALSE(box->isVisible());
    expectButton("Check for updates", true);
}

TEST_F(AboutBoxTest, WithoutAnUpdaterTheButtonStaysDisabledAndSaysWhy) {
    const std::unique_ptr<RxUIAboutDialog> box = makeBox(nullptr);
    QPushButton* const button = updateButton(*box);
    box->show();

    EXPECT_EQ(button->text(), "Check for updates");
    EXPECT_FALSE(button->isEnabled());
    EXPECT_FALSE(button->toolTip().isEmpty());
    // A disabled button ignores clicks, so the handler is called directly: with a null updater it
    // must do nothing, not even change the text.
    box->onUpdateButton();
    EXPECT_EQ(button->text(), "Check for updates");
    box->close();
    // Closing resets the button in the test above; here that reset must not enable it.
    EXPECT_FALSE(button->isEnabled());
}

TEST_F(AboutBoxTest, EscapeClosesTheBox) {
    const std::unique_ptr<RxUIAboutDialog> box = makeBox(nullptr);
    box->show();
    // The key event goes straight to the box, so the test doesn't depend on which window has the
    // focus.
    QTest::keyClick(box.get(), Qt::Key_Escape);
    EXPECT_FALSE(box->isVisible());
}

}  // namespace
}  // namespace nimbora
