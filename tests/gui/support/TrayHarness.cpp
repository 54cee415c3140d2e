/*
 * Sets up the tray controller's surroundings in a fixed order: empty settings, a core with an
 * account, a listening command receiver, and only on start the controller itself. Teardown runs
 * the other way round. Tests then drive it through the fakes or the real socket, while the waiting
 * functions keep this thread's events going. The accessors for the tray and its menus dereference
 * tray_, so start must come first.
 */
#include "tests/gui/support/TrayHarness.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QCoreApplication>
#include <QMenu>
#include <QMenuBar>
#include <QSettings>
#include <QThreadPool>
#include <future>
#include <thread>

#include "gui/shell/Messenger.h"
#include "gui/shell/TrayMenus.h"

namespace nimbora::test {
namespace {

void clearSettings() {
    QSettings(QString::fromLatin1(NimboraConstants::kSettingsOrganization),
              QString::fromLatin1(NimboraConstants::kSettingsApplication))
        .clear();
}

}  // namespace

// folder_ is declared before socketPath_ and therefore exists when the path is built from it.
TrayHarness::TrayHarness() : socketPath_(QString::fromStdString((folder_ / "nimbora" / "command").string())) {
    clearSettings();
    core.useSampleAccount();
    receiver_ = std::make_unique<MessengerReceiver>(CommandContext{&core, socketPath_});
    // A constructor can't use ASSERT, so a failure is noted and the test goes on.
    EXPECT_EQ(receiver_->connectSocket(), MessengerReceiver::ConnectResult::Listening);
}

TrayHarness::~TrayHarness() {
    // The controller goes first because it holds references to the receiver and the fakes. The
    // receiver, which points to the core, goes only after the pool's work is done.
    tray_.reset();
    // The commands still running use the core.
    QThreadPool::globalInstance()->waitForDone();
    receiver_.reset();
    clearSettings();
}

NimboraUI& TrayHarness::start() {
    // On a second call the new controller is built before the old one is destroyed. The callback
    // only notes the exit code, so the test keeps running.
    tray_ = std::make_unique<NimboraUI>(recording.parts, core, prompts, icon, *receiver_,
                                        [this](int code) { exits.append(code); });
    return *tray_;
}

void TrayHarness::loginSucceeds() {
    // Fails the test and returns if no login window was made or it is already deleted; the calling
    // test carries on after that.
    ASSERT_TRUE(recording.loginWindow);
    recording.loginWindow->succeed();
}

void TrayHarness::loginFails() {
    ASSERT_TRUE(recording.loginWindow);
    recording.loginWindow->fail();
}

QStringList TrayHarness::entries(const QMenu& menu) {
    QStringList texts;
    for (const QAction* action : menu.actions()) {
        if (action->isSeparator()) {
            texts.append(QStringLiteral("-"));
        } else if (action->menu()) {
            texts.append(action->text() + QStringLiteral(">"));
        } else {
            // The text is the raw one, so a mnemonic's '&' is part of the entry.
            texts.append(action->text());
        }
    }
    return texts;
}

QStringList TrayHarness::trayMenu() const {
    return entries(*tray_->menus().trayMenu());
}

QStringList TrayHarness::menuBar() const {
    QStringList titles;
    for (const QAction* action : tray_->menus().menuBar()->actions()) titles.append(action->text());
    return titles;
}

bool TrayHarness::sendCommand(const QString& command, const QString& argument) {
    // The blocking send runs on another thread while this one goes on handling events. Waiting in
    // get() at once would stop all event handling here until send returned.
    auto sent = std::async(std::launch::async, [this, command, argument] {
        return Messenger(socketPath_).send(command, argument);
    });
    while (sent.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return sent.get();
}

bool TrayHarness::processUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the time, so one that already holds returns true without any
    // event being processed, even with a limit of 0.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        // processEvents returns at once when nothing is pending; the pause keeps the loop from
        // using a full core.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace nimbora::test
