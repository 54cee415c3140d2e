// The tray controller (NimboraUI) over the GUI's fakes, for its tests: a FakeCore with the sample
// account, ScriptedPrompts, a FakeTrayIcon, RecordingParts and a real command channel in a
// temporary folder. The settings store is emptied before and after. Quitting records the exit code
// instead of ending an event loop.
//
// Threads: the GUI thread only.
#pragma once

#include <QList>
#include <QStringList>
#include <chrono>
#include <functional>
#include <memory>

#include "gui/shell/MessengerReceiver.h"
#include "gui/shell/NimboraUI.h"
#include "tests/gui/support/FakeCore.h"
#include "tests/gui/support/FakeTrayIcon.h"
#include "tests/gui/support/RecordingParts.h"
#include "tests/gui/support/ScriptedPrompts.h"
#include "tests/support/core/TempDir.h"

class QMenu;

namespace nimbora::test {

class TrayHarness {
  public:
    TrayHarness();
    ~TrayHarness();

    // Builds the tray controller (the parts may be changed before); it tries the stored login.
    NimboraUI& start();
    NimboraUI& tray() { return *tray_; }
    // The account window tells a successful or failed sign-in.
    void loginSucceeds();
    void loginFails();

    // A menu's entries in order: the texts, "-" for a separator, a sub-menu as "<title>>".
    static QStringList entries(const QMenu& menu);
    QStringList trayMenu() const;
    // The titles of the menu bar's menus.
    QStringList menuBar() const;

    // Sends one message through the command channel as another process would.
    bool sendCommand(const QString& command, const QString& argument);
    // Processes events until `condition` holds; whether it did within `limit`.
    static bool processUntil(const std::function<bool()>& condition,
                             std::chrono::milliseconds limit = std::chrono::seconds(30));

    FakeCore core;
    ScriptedPrompts prompts;
    FakeTrayIcon icon;
    RecordingParts recording;
    // The exit codes the tray controller ended the event loop with.
    QList<int> exits;

  private:
    TempDir folder_{"tray"};
    QString socketPath_;
    std::unique_ptr<MessengerReceiver> receiver_;
    std::unique_ptr<NimboraUI> tray_;
};

}  // namespace nimbora::test
