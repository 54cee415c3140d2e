// The tray controller's login hand-over: what a login attempt and its outcome change.
#include "gui/bridge/GuiLog.h"
#include "gui/shell/CloudifyProgress.h"
#include "gui/shell/FSModel.h"
#include "gui/shell/FolderActivation.h"
#include "gui/shell/GuiSettings.h"
#include "gui/shell/MessengerReceiver.h"
#include "gui/shell/NimboraUI.h"
#include "gui/shell/TrayMenus.h"

namespace nimbora {
namespace {

constexpr int kIconIntervalMs = 2000;
constexpr int kMessageMs = 50000;

using GuiSettings::key;

}  // namespace

void NimboraUI::onLoginAction() {
    if (loginWindow_) {
        loginWindow_->showPage(LoginWindow::LoginPage);
        return;
    }
    if (!parts_.loginWindow) {
        missingPart("account window", "the login");
        return;
    }
    loginWindow_ = parts_.loginWindow(context_);
    if (!loginWindow_) return;
    connect(loginWindow_.get(), &LoginWindow::loginStatus, this, &NimboraUI::onLoginStatus);
    connect(loginWindow_.get(), &LoginWindow::loginAttemptSignal, this, &NimboraUI::onLoginAttempt);
    if (!loginWindow_->tryAutoLogin()) loginWindow_->showPage(LoginWindow::LoginPage);
}

void NimboraUI::ontl_LoginAction() {
    if (loginWindow_) loginWindow_->showPage(LoginWindow::LoginPage);
}

void NimboraUI::ontl_RegisterNewAction() {
    if (loginWindow_) loginWindow_->showPage(LoginWindow::SignUpPage);
}

void NimboraUI::onLoginAttempt(bool retry) {
    if (loggedIn()) return;
    menus_->setLoginAttempt(retry);
}

void NimboraUI::onLoginStatus(bool status) {
    loggedIn_.store(status);
    if (!status) {
        onLoginAttempt(true);
        return;
    }
    if (loginWindow_) loginWindow_->closeWindow();
    iconTimer_.start(kIconIntervalMs);
    menus_->update(true);
    startOncePerRun();

    if (!GuiSettings::contains(key(NimboraConstants::kAlreadyRan))) {
        if (trayIcon_.supportsMessages()) {
            trayIcon_.showMessage(QStringLiteral("Welcome to Nimbora"),
                                  QStringLiteral("Click on the Nimbora icon on the taskbar to get started!"),
                                  QSystemTrayIcon::Information, kMessageMs);
        }
        GuiSettings::writeInt(key(NimboraConstants::kAlreadyRan), 1);
    }
    if (activation_->pending() && !GuiSettings::readsZero(key(NimboraConstants::kFolderActivation))) {
        // The folders as the core knows them now: its list may not have reached the model yet.
        model_->setMountedFileSystems(core_.getMountedFileSystems());
        activation_->activateFoldersAfterLogin();
    }
    trayIcon_.setToolTip(QStringLiteral("Logged in as: ") + core_.getEmail() + QStringLiteral("\n") +
                         baseToolTip_);
    // Read before the main window opens: building its settings page stores that page's defaults,
    // among them "don't show", which would hide the dialog at a new user's first login.
    const bool showGettingStarted = !GuiSettings::readsOne(key(NimboraConstants::kDontShowGettingStarted));
    if (!GuiSettings::readsOne(key(NimboraConstants::kIsStartUp))) onShowNimboraAction();
    if (showGettingStarted) ontl_GettingStartedAction();
    emit userLoggedIn();
}

void NimboraUI::startOncePerRun() {
    if (started_) return;
    started_ = true;
    logInfo(LogCategory::Gui)
        << "NimboraUI: the first login of this run; commands, watchers and resumed cloudifies start";
    receiver_.startDispatch();
    startWatchers();
    progress_->resumeCloudifies();
}

}  // namespace nimbora
