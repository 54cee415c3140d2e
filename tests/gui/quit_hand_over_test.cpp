// How the program ends: the exit question and its settings, the question before a forced stop of
// the core, and the update hand-over to the updater's installer, each checked by what the core, the
// updater, the settings store and the event loop saw, in order.
#include <gtest/gtest.h>

#include <QDir>
#include <QSettings>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "gui/shell/CloudifyProgress.h"
#include "gui/shell/FSModel.h"
#include "gui/shell/FolderActivation.h"
#include "gui/shell/GuiSettings.h"
#include "gui/shell/NimboraConstants.h"
#include "gui/shell/QuitHandOver.h"
#include "gui/shell/UpdaterApi.h"
#include "tests/gui/support/FakeCore.h"
#include "tests/gui/support/FakeTrayIcon.h"
#include "tests/gui/support/ScriptedPrompts.h"

namespace nimbora {
namespace {

using test::FakeCore;
using QuitSteps = std::vector<std::string>;

QSettings quitTestSettings() {
    return QSettings(QString::fromLatin1(NimboraConstants::kSettingsOrganization),
                     QString::fromLatin1(NimboraConstants::kSettingsApplication));
}

// An updater whose package check and installer start answer as set; each call is noted in the
// test's steps.
class InstallRecordingUpdater : public UpdaterApi {
  public:
    explicit InstallRecordingUpdater(QuitSteps& steps) : steps_(steps) {}

    void startListeningForUpdates(bool, int) override { steps_.push_back("startListeningForUpdates"); }
    QString offeredVersion() const override { return QStringLiteral("0.9.15.1700"); }
    bool checkPackage(QString* problem) override {
        steps_.push_back("checkPackage");
        if (checkProblem.isEmpty()) return true;
        *problem = checkProblem;
        return false;
    }
    bool startInstaller(QString* problem) override {
        steps_.push_back("startInstaller");
        if (onStart) onStart();
        if (startProblem.isEmpty()) return true;
        *problem = startProblem;
        return false;
    }

    // Not empty: the check or the start fails with this problem.
    QString checkProblem;
    QString startProblem;
    // Runs when the installer is started.
    std::function<void()> onStart;

  private:
    QuitSteps& steps_;
};

class QuitHandOverTest : public ::testing::Test {
  protected:
    QuitHandOverTest() {
        quitTestSettings().clear();
        core_.setAction(QStringLiteral("shutdown"),
                        [this](const FakeCore::Call& call) { steps_.push_back(call.text().toStdString()); });
        newQuit();
    }
    ~QuitHandOverTest() override { quitTestSettings().clear(); }

    // A new hand-over for each case of a table: one that ended the event loop takes no more requests.
    void newQuit() {
        quit_.emplace(
            core_, prompts_, progress_, activation_,
            [this](int code) { steps_.push_back("exit " + std::to_string(code)); }, &tray_);
    }

    // The core refuses its first stop (not forced): a folder in use.
    void refuseFirstStop() { core_.queueAnswer(QStringLiteral("shutdown"), false); }

    static std::optional<int> stored(const char* key) {
        return GuiSettings::readInt(QString::fromLatin1(key));
    }

    QuitSteps steps_;
    FakeCore core_;
    test::ScriptedPrompts prompts_;
    test::FakeTrayIcon trayIcon_;
    FSModel model_;
    CloudifyProgress progress_{CommandContext{&core_, QString()}, model_, trayIcon_};
    FolderActivation activation_{core_, model_};
    // The tray controller stands behind the hand-over as its parent widget.
    QWidget tray_;
    std::optional<QuitHandOver> quit_;
};

// Whether the exit asks first: only when logged in and both switches are stored as 0.
TEST_F(QuitHandOverTest, TheExitAsksOnlyWhenLoggedInWithBothWarningsStoredAsZero) {
    struct Case {
        const char* name;
        bool loggedIn;
        std::optional<int> disableExit;  // nullopt: absent
        std::optional<int> disableAll;
        bool asks;
        QMessageBox::StandardButton answer;
        bool quits;
    };
    const Case cases[] = {
        {"logged out", false, 0, 0, false, QMessageBox::NoButton, true},
        {"logged in, asked, Yes", true, 0, 0, true, QMessageBox::Yes, true},
        {"logged in, asked, No", true, 0, 0, true, QMessageBox::No, false},
        {"logged in, asked, closed", true, 0, 0, true, QMessageBox::NoButton, false},
        {"exit warning off", true, 1, 0, false, QMessageBox::NoButton, true},
        {"every notification off", true, 0, 1, false, QMessageBox::NoButton, true},
        {"settings never stored", true, std::nullopt, std::nullopt, false, QMessageBox::NoButton, true},
        {"only the exit warning stored", true, 0, std::nullopt, false, QMessageBox::NoButton, true},
        {"exit warning 2", true, 2, 0, false, QMessageBox::NoButton, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        newQuit();
        quitTestSettings().clear();
        GuiSettings::writeInt(QString::fromLatin1(NimboraConstants::kIsStartUp), 1);
        if (c.disableExit)
            GuiSettings::writeInt(QString::fromLatin1(NimboraConstants::kDisableExitNotify), *c.disableExit);
        if (c.disableAll)
            GuiSettings::writeInt(QString::fromLatin1(NimboraConstants::kDisableAllNotify), *c.disableAll);
        steps_.clear();
        const qsizetype askedBefore = prompts_.messages().size();
        if (c.asks) prompts_.answer(c.answer);

        quit_->onExitFromMenu(c.loggedIn, nullptr);

        ASSERT_EQ(prompts_.messages().size() - askedBefore, c.asks ? 1 : 0);
        if (c.asks) {
            const MessageRequest& question = prompts_.messages().last();
            EXPECT_EQ(question.parent, nullptr);
            EXPECT_EQ(question.icon, QMessageBox::Question);
            EXPECT_EQ(question.modality, Qt::WindowModal);
            EXPECT_EQ(question.title, "You are about to quit Nimbora!");
            EXPECT_EQ(question.text,
                      "You won't have access to folders you have made Zededuvi. Do you still wish to quit?");
            EXPECT_EQ(question.informativeText, "You can disable this warning under settings.");
            EXPECT_EQ(question.buttons, QMessageBox::Yes | QMessageBox::No);
            EXPECT_EQ(question.defaultButton, QMessageBox::Yes);
        }
        const QuitSteps quitSteps = {"shutdown(false)", "exit 0"};
        EXPECT_EQ(steps_, c.quits ? quitSteps : QuitSteps());
        EXPECT_EQ(stored(NimboraConstants::kIsStartUp), c.quits ? 0 : 1);
    }
}

// The main window closes with the exit when it is shown, and stays as it was when the user says No.
TEST_F(QuitHandOverTest, TheExitClosesAShownMainWindow) {
    GuiSettings::writeInt(QString::fromLatin1(NimboraConstants::kDisableExitNotify), 0);
    GuiSettings::writeInt(QString::fromLatin1(NimboraConstants::kDisableAllNotify), 0);
    struct Case {
        const char* name;
        bool shown;
        QMessageBox::StandardButton answer;
        bool shownAfter;
    };
    const Case cases[] = {
        {"shown, Yes", true, QMessageBox::Yes, false},
        {"hidden, Yes", false, QMessageBox::Yes, false},
        {"shown, No", true, QMessageBox::No, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        newQuit();
        QWidget mainWindow;
        if (c.shown) mainWindow.show();
        prompts_.answer(c.answer);

        quit_->onExitFromMenu(true, &mainWindow);

        EXPECT_EQ(!mainWindow.isHidden(), c.shownAfter);
    }
}

// A folder in use refuses the stop: Ok forces it and the program ends; any other answer keeps the
// core and the program running, with nothing stored.
TEST_F(QuitHandOverTest, ARefusedStopAsksBeforeForcingIt) {
    struct Case {
        const char* name;
        QMessageBox::StandardButton answer;
        QuitSteps steps;
    };
    const Case cases[] = {
        {"Ok", QMessageBox::Ok, {"shutdown(false)", "shutdown(true)", "exit 0"}},
        {"Cancel", QMessageBox::Cancel, {"shutdown(false)"}},
        {"closed", QMessageBox::NoButton, {"shutdown(false)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        newQuit();
        quitTestSettings().clear();
        GuiSettings::writeInt(QString::fromLatin1(NimboraConstants::kIsStartUp), 1);
        steps_.clear();
        refuseFirstStop();
        prompts_.answer(c.answer);

        quit_->onExitFromMenu(false, nullptr);

        const MessageRequest& question = prompts_.messages().last();
        EXPECT_EQ(question.parent, &tray_);
        EXPECT_EQ(question.icon, QMessageBox::Question);
        EXPECT_EQ(question.title, "Nimbora");
        EXPECT_EQ(question.text,
                  "You have files being used by Nimbora. Are you sure you want to force exit?");
        EXPECT_EQ(question.buttons, QMessageBox::Ok | QMessageBox::Cancel);
        EXPECT_EQ(question.defaultButton, QMessageBox::NoButton);
        EXPECT_EQ(steps_, c.steps);
        EXPECT_EQ(stored(NimboraConstants::kIsStartUp), c.answer == QMessageBox::Ok ? 0 : 1);
    }
}

// The update from the tray asks once; the updater's own request installs without a question. The
// package is checked before anything stops, and the installer starts only once the core has
// stopped. The working folder never changes.
TEST_F(QuitHandOverTest, TheUpdateHandsOverToTheCheckedInstallerOnceTheCoreHasStopped) {
    struct Case {
        const char* name;
        bool fromTray;
        QMessageBox::StandardButton answer;  // to the update question
        bool refuseStop;
        QMessageBox::StandardButton forceAnswer;
        QString checkProblem;
        QString startProblem;
        QuitSteps steps;
        QStringList shown;  // the texts of the boxes after the update question
    };
    const QString noPackage = QStringLiteral("The update package is damaged: its signature does not match.");
    const QString noStart = QStringLiteral("The installer could not be started: permission denied.");
    const Case cases[] = {
        {"tray, Yes",
         true,
         QMessageBox::Yes,
         false,
         {},
         {},
         {},
         {"checkPackage", "shutdown(false)", "startInstaller", "exit 0"},
         {}},
        {"tray, No", true, QMessageBox::No, false, {}, {}, {}, {}, {}},
        {"the updater's request",
         false,
         {},
         false,
         {},
         {},
         {},
         {"checkPackage", "shutdown(false)", "startInstaller", "exit 0"},
         {}},
        {"a package that fails its check",
         false,
         {},
         false,
         {},
         noPackage,
         {},
         {"checkPackage"},
         {noPackage}},
        {"Cancel at the force question",
         false,
         {},
         true,
         QMessageBox::Cancel,
         {},
         {},
         {"checkPackage", "shutdown(false)"},
         {"You have files being used by Nimbora. Are you sure you want to force exit?"}},
        {"Ok at the force question",
         false,
         {},
         true,
         QMessageBox::Ok,
         {},
         {},
         {"checkPackage", "shutdown(false)", "shutdown(true)", "startInstaller", "exit 0"},
         {"You have files being used by Nimbora. Are you sure you want to force exit?"}},
        {"an installer that cannot start",
         false,
         {},
         false,
         {},
         {},
         noStart,
         {"checkPackage", "shutdown(false)", "startInstaller", "exit 1"},
         {noStart}},
    };
    const QString workingFolder = QDir::currentPath();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        newQuit();
        steps_.clear();
        InstallRecordingUpdater updater(steps_);
        updater.checkProblem = c.checkProblem;
        updater.startProblem = c.startProblem;
        if (c.refuseStop) refuseFirstStop();
        if (c.fromTray) prompts_.answer(c.answer);
        if (c.refuseStop) prompts_.answer(c.forceAnswer);
        for (qsizetype i = 0; i < c.shown.size() - (c.refuseStop ? 1 : 0); ++i)
            prompts_.answer(QMessageBox::Ok);
        const qsizetype askedBefore = prompts_.messages().size();

        if (c.fromTray) {
            quit_->onUpdateAction(&updater);
        } else {
            quit_->onInstallUpdate(&updater);
        }

        QList<MessageRequest> asked = prompts_.messages().mid(askedBefore);
        if (c.fromTray) {
            ASSERT_FALSE(asked.isEmpty());
            const MessageRequest question = asked.takeFirst();
            EXPECT_EQ(question.parent, nullptr);
            EXPECT_EQ(question.icon, QMessageBox::Question);
            EXPECT_EQ(question.modality, Qt::WindowModal);
            EXPECT_EQ(question.title, "You are about to quit Nimbora!");
            EXPECT_EQ(question.text, "Quit Nimbora and install the update?");
            EXPECT_EQ(question.informativeText, "Please close any files and folders being used by Nimbora.");
            EXPECT_EQ(question.buttons, QMessageBox::Yes | QMessageBox::No);
            EXPECT_EQ(question.defaultButton, QMessageBox::Yes);
        }
        QStringList shown;
        for (const MessageRequest& box : asked) shown << box.text;
        EXPECT_EQ(shown, c.shown);
        EXPECT_EQ(steps_, c.steps);
        EXPECT_EQ(QDir::currentPath(), workingFolder);
    }
}

// The folders left unmounted are stored before the core's stop unmounts the others, and the
// resume list (here empty: an older stored one goes) once the core has stopped, before the program
// ends or the installer starts. A kept core stores no resume list.
TEST_F(QuitHandOverTest, TheUnmountedFoldersAreStoredBeforeTheStopAndTheResumeListAfterIt) {
    const CoreApi::MountedFileSystems folders = FakeCore::sampleFolders();
    model_.setMountedFileSystems(folders);
    QStringList unmounted;
    for (const CoreApi::MountedFS& folder : folders) {
        if (folder.state == FileSystemState_NotMounted) unmounted << folder.uuid;
    }
    ASSERT_FALSE(unmounted.isEmpty());
    const QString resume = QString::fromLatin1(NimboraConstants::kResumeArray);
    const QString resumeEntry = QString::fromLatin1(NimboraConstants::kResumeEntry);
    const auto storedResume = [&] {
        return GuiSettings::readArray(resume, resumeEntry).join(" ").toStdString();
    };
    // What the settings held at each stop of the core and at the installer's start.
    core_.setAction(QStringLiteral("shutdown"), [&](const FakeCore::Call& call) {
        steps_.push_back(call.text().toStdString() + " deactivated=" +
                         GuiSettings::readArray(QString::fromLatin1(NimboraConstants::kDeactivatedArray),
                                                QString::fromLatin1(NimboraConstants::kDeactivatedEntry))
                             .join(" ")
                             .toStdString() +
                         " resume=" + storedResume());
    });
    const std::string stop =
        "shutdown(false) deactivated=" + unmounted.join(" ").toStdString() + " resume=i/old";
    struct Case {
        const char* name;
        bool install;
        bool refuseStop;
        QMessageBox::StandardButton forceAnswer;
        QuitSteps steps;
        std::string resumeAfter;
    };
    const Case cases[] = {
        {"quit", false, false, {}, {stop, "exit 0"}, ""},
        {"quit, Cancel", false, true, QMessageBox::Cancel, {stop}, "i/old"},
        {"install", true, false, {}, {"checkPackage", stop, "startInstaller", "resume=", "exit 0"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        newQuit();
        quitTestSettings().clear();
        GuiSettings::writeArray(resume, resumeEntry, {QStringLiteral("i/old")});
        steps_.clear();
        if (c.refuseStop) {
            refuseFirstStop();
            prompts_.answer(c.forceAnswer);
        }
        if (c.install) {
            InstallRecordingUpdater updater(steps_);
            updater.onStart = [&] { steps_.push_back("resume=" + storedResume()); };
            quit_->onInstallUpdate(&updater);
        } else {
            quit_->onQuitAction();
        }
        EXPECT_EQ(steps_, c.steps);
        EXPECT_EQ(storedResume(), c.resumeAfter);
    }
}

// A request that comes while another one runs (its question waits in a nested event loop) or once
// the program is ending does nothing; a quit the user cancelled can be asked for again.
TEST_F(QuitHandOverTest, ARequestWhileAnotherRunsOrAfterTheEndIsIgnored) {
    InstallRecordingUpdater updater(steps_);
    bool during = false;
    core_.setAction(QStringLiteral("shutdown"), [&](const FakeCore::Call& call) {
        steps_.push_back(call.text().toStdString());
        if (!during) return;
        quit_->onQuitAction();
        quit_->onExitFromMenu(false, nullptr);
        quit_->onUpdateAction(&updater);
        quit_->onInstallUpdate(&updater);
    });
    refuseFirstStop();
    prompts_.answer(QMessageBox::Cancel);
    quit_->onQuitAction();
    ASSERT_EQ(steps_, QuitSteps{"shutdown(false)"});

    during = true;
    refuseFirstStop();
    prompts_.answer(QMessageBox::Ok);
    quit_->onQuitAction();
    during = false;
    quit_->onExitFromMenu(false, nullptr);
    quit_->onInstallUpdate(&updater);

    EXPECT_EQ(steps_, (QuitSteps{"shutdown(false)", "shutdown(false)", "shutdown(true)", "exit 0"}));
    EXPECT_EQ(prompts_.messages().size(), 2);
}

TEST_F(QuitHandOverTest, AnInstallWithoutUpdaterDoesNothing) {
    quit_->onInstallUpdate(nullptr);
    EXPECT_EQ(steps_, QuitSteps{});
    EXPECT_TRUE(prompts_.messages().isEmpty());
}

}  // namespace
}  // namespace nimbora
