// The parts the program is built from, as factories, so that the GUI's tests can start the whole
// program (runNimbora) with fakes. Each factory is called at most once, on the GUI thread, after
// the application object exists. An entry left empty is a part this build does not have: the tray
// controller logs the request that would have used it and goes on.
#pragma once

#include <QWidget>
#include <functional>
#include <memory>

#include "gui/bridge/CoreApi.h"
#include "gui/shell/BackgroundCommands.h"
#include "gui/shell/DownloadsWatcher.h"
#include "gui/shell/LoginWindow.h"
#include "gui/shell/MainFramework.h"
#include "gui/shell/PortalLogin.h"
#include "gui/shell/TrayIcon.h"
#include "gui/shell/UpdaterApi.h"
#include "gui/shell/UserPrompts.h"

class QMenuBar;

namespace nimbora {

class FSModel;

// What the windows and watchers get from the running program; every reference outlives them.
struct ShellContext {
    CoreApi& core;
    UserPrompts& prompts;
    // Background commands, sent through this instance's command channel.
    CommandContext commands;
    // Opens a web page in the user's browser.
    OpenUrl openUrl;
};

struct ShellParts {
    // The door to the core (the program's: the process-wide CoreInterface, which its pointer does
    // not own); it is started by runNimbora.
    std::function<std::shared_ptr<CoreApi>()> core;
    // Every message box and question.
    std::function<std::unique_ptr<UserPrompts>()> prompts;
    // The icon in the system tray.
    std::function<std::unique_ptr<TrayIcon>()> trayIcon;
    // The account window, over the started core.
    std::function<std::unique_ptr<LoginWindow>(const ShellContext& context)> loginWindow;
    // The main window over the folder model, with the tray controller's menu bar (the window
    // takes it over).
    std::function<std::unique_ptr<MainFramework>(const ShellContext& context, FSModel& model,
                                                 QMenuBar* menuBar)>
        framework;
    // The about box (it may ask `updater`, null without one, for a check) and the getting-started
    // dialog: top-level windows.
    std::function<std::unique_ptr<QWidget>(const ShellContext& context, UpdaterApi* updater)> aboutBox;
    std::function<std::unique_ptr<QWidget>(const ShellContext& context)> gettingStarted;
    // The self-updater.
    std::function<std::unique_ptr<UpdaterApi>(const ShellContext& context)> updater;
    // The watcher of the downloads folder's share-link files.
    std::function<std::unique_ptr<DownloadsWatcher>(const ShellContext& context)> downloadsWatcher;
    // Opens a web page; empty: the desktop's browser (QDesktopServices::openUrl).
    OpenUrl openUrl;
};

}  // namespace nimbora
