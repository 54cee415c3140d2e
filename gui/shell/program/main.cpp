// Nimbora: the desktop program (the tray, the account window, the main window, the command channel),
// over the real core through the GUI's bridge.
#include <memory>

#include "gui/account/AccountLoginWindow.h"
#include "gui/account/GettingStartedDialog.h"
#include "gui/account/RxUIAboutDialog.h"
#include "gui/bridge/CoreInterface.h"
#include "gui/main/DirectoryWatcher.h"
#include "gui/main/MainWindowFramework.h"
#include "gui/shell/RunNimbora.h"
#include "gui/shell/TrayIcon.h"
#include "gui/shell/UserPrompts.h"
#include "gui/updater/NimboraUpdater.h"

int main(int argc, char** argv) {
    nimbora::ShellParts parts;
    // The process-wide core, which is never destroyed: the pointer owns nothing.
    parts.core = [] {
        return std::shared_ptr<nimbora::CoreApi>(std::shared_ptr<nimbora::CoreApi>(),
                                                 nimbora::CoreInterface::instance());
    };
    parts.prompts = [] { return std::make_unique<nimbora::DialogPrompts>(); };
    parts.trayIcon = [] { return std::make_unique<nimbora::SystemTrayIcon>(); };
    parts.loginWindow = &nimbora::createLoginWindow;
    parts.framework = &nimbora::createMainFramework;
    parts.aboutBox = &nimbora::createAboutBox;
    parts.gettingStarted = &nimbora::createGettingStarted;
    parts.downloadsWatcher = &nimbora::createDownloadsWatcher;
    parts.updater = &nimbora::createUpdater;
    return nimbora::runNimbora(argc, argv, parts);
}
