// The controller of the running program: the tray icon with its menu, the main window's menu bar,
// the folder model, and, once they are needed, the main window, the account window and the small
// dialogs. It wires the core's signals to the folder model and to the cloudify progress, and hands
// the work of its menus to its parts: CloudifyProgress (progress, notifications, the resume list),
// FolderActivation, PortalLogin, DriveOffers and DriveDetector, QuitHandOver (quit and update).
//
// It starts logged out, with the account window trying the stored login. The first successful
// login switches the program on, once per run whatever number of logins follow: the command
// channel carries out its commands, the downloads and drive watchers start, the unfinished
// cloudifies of the last run start again and the folders are activated; every successful login
// rebuilds the menus. An entry of ShellParts that this build lacks is only logged when asked for.
// Nothing of the widget itself is ever shown: it is the parent of the actions and questions.
//
// Threads: the GUI thread; loggedIn() may be read from any thread.
#pragma once

#include <QPointer>
#include <QString>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>
#include <atomic>
#include <memory>

#include "gui/shell/NimboraConstants.h"
#include "gui/shell/QuitHandOver.h"
#include "gui/shell/ShellParts.h"

namespace nimbora {

class CloudifyProgress;
class DriveDetector;
class DriveOffers;
class FSModel;
class FolderActivation;
class MessengerReceiver;
class TrayMenus;
class WebRequests;

class NimboraUI : public QWidget {
    Q_OBJECT

  public:
    // Every reference must outlive this object; `core` has been started. `exitLoop` ends the
    // event loop when the program quits (empty: QCoreApplication::exit).
    NimboraUI(const ShellParts& parts, CoreApi& core, UserPrompts& prompts, TrayIcon& trayIcon,
              MessengerReceiver& receiver, QuitHandOver::ExitLoop exitLoop = {}, QWidget* parent = nullptr);
    ~NimboraUI() override;

    // Whether the last login succeeded.
    bool loggedIn() const { return loggedIn_.load(); }

    // The parts, for the screenshots and the tests.
    FSModel& model() { return *model_; }
    CloudifyProgress& progress() { return *progress_; }
    DriveOffers& driveOffers() { return *driveOffers_; }
    TrayMenus& menus() { return *menus_; }
    // Null until the main window was first asked for (or without a main window in this build).
    MainFramework* framework() { return framework_.get(); }
    LoginWindow* loginWindow() { return loginWindow_.get(); }

  signals:
    // One folder's cloudify progress, for the main window.
    void cloudifyProgressInfo(NimboraConstants::ProgressInfo info);
    // A login succeeded (after each one).
    void userLoggedIn();

  public slots:
    // Login hand-over.
    void onLoginStatus(bool status);
    void onLoginAttempt(bool retry);
    void onLoginAction();

    // The main window and its pages.
    void onShowNimboraAction();
    void onCoreShowUI();
    void onFindInNimboraAction();
    void onShowUI(int tab);
    void onUploadInitiated(const QString& path, const QString& command);
    void onVisibility(bool visible);

    // Web pages.
    void onGetHelpAction();
    void onWebPortalAction();
    void onInviteAction();

    // The folder model.
    void onMountedFilesChanged(const CoreApi::MountedFileSystems& folders);
    void onMountPointChanged(const QString& uuid, const QString& mountPoint);

    // The tray icon.
    void updateTaskbarIcon();
    void taskbarIconClicked(QSystemTrayIcon::ActivationReason reason);

    // Quit and update.
    void onExitFromMenu();
    void onQuitAction();
    void onUpdateAvailable();
    void onUpdateAction();
    void onInstallUpdate();

    // The menu bar.
    void ontl_AddExistingAction();
    void ontl_AddShareLinkAction();
    void ontl_NewZededuviAction();
    void ontl_NewSyncAction();
    void ontl_NewBackupAction();
    void ontl_FindInNimboraAction();
    void ontl_MinimizeAction();
    void ontl_MaximizeAction();
    void ontl_RefreshViewAction();
    void ontl_NextTabAction();
    void ontl_PreviousTabAction();
    void ontl_AddTabAction();
    void ontl_SendTabAction();
    void ontl_ManageTabAction();
    void ontl_SettingsTabAction();
    void ontl_NimboraWebsiteAction();
    void ontl_InviteFriendsAction();
    void ontl_GettingStartedAction();
    void ontl_ReportIssueAction();
    void ontl_FaqsAction();
    void ontl_AboutNimboraAction();
    void ontl_LoginAction();
    void ontl_RegisterNewAction();

  private:
    void connectActions();
    void connectCore();
    // What the first successful login of the run starts: the command channel's commands, the
    // watchers, the resumed cloudifies.
    void startOncePerRun();
    void startWatchers();
    // The main window at `tab` (a NimboraConstants::TabID).
    void showPage(int tab);
    QWidget* mainWindow() const;
    void openPage(const QUrl& page);
    // The one log line of a request that needs a part this build lacks.
    void missingPart(const char* part, const char* request) const;

    const ShellParts& parts_;
    CoreApi& core_;
    UserPrompts& prompts_;
    TrayIcon& trayIcon_;
    MessengerReceiver& receiver_;
    ShellContext context_;

    std::unique_ptr<FSModel> model_;
    std::unique_ptr<TrayMenus> menus_;
    std::unique_ptr<CloudifyProgress> progress_;
    std::unique_ptr<FolderActivation> activation_;
    // The web requests of the portal hand-over.
    std::unique_ptr<WebRequests> web_;
    std::unique_ptr<PortalLogin> portal_;
    std::unique_ptr<DriveOffers> driveOffers_;
    std::unique_ptr<QuitHandOver> quit_;
    std::unique_ptr<UpdaterApi> updater_;
    std::unique_ptr<LoginWindow> loginWindow_;
    std::unique_ptr<MainFramework> framework_;
    std::unique_ptr<QWidget> aboutBox_;
    std::unique_ptr<QWidget> gettingStarted_;
    std::unique_ptr<DownloadsWatcher> downloadsWatcher_;
    std::unique_ptr<DriveDetector> driveDetector_;

    QTimer iconTimer_;
    // The tooltip of the logged-out icon; a login puts its user in front of it.
    QString baseToolTip_;
    std::atomic<bool> loggedIn_{false};
    // Whether the first successful login of this run has switched the program on.
    bool started_ = false;
    bool updateAvailable_ = false;
};

}  // namespace nimbora
