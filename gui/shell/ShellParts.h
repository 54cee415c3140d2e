// The parts the program is built from, as factories, so that the GUI's tests can start the whole
// program (runNimbora) with fakes. Each factory is called at most once, on the GUI thread, after
// the application object exists.
#pragma once

#include <functional>
#include <memory>

#include "gui/bridge/CoreApi.h"
#include "gui/shell/LoginWindow.h"
#include "gui/shell/TrayIcon.h"
#include "gui/shell/UserPrompts.h"

namespace nimbora {

struct ShellParts {
    // The door to the core (the program's: BridgeCoreApi); it is started by runNimbora.
    std::function<std::unique_ptr<CoreApi>()> core;
    // Every message box and question.
    std::function<std::unique_ptr<UserPrompts>()> prompts;
    // The icon in the system tray.
    std::function<std::unique_ptr<TrayIcon>()> trayIcon;
    // The account window, over the started core.
    std::function<std::unique_ptr<LoginWindow>(CoreApi& core)> loginWindow;
};

}  // namespace nimbora
