/*
 * Joins the desktop shell together: it builds the helper objects around one shared folder model
 * and one CommandContext, then routes menu actions, tray clicks and core signals to them. The main
 * window, the about box and the getting-started dialog are made on first use by the factories in
 * ShellParts, and a factory that is absent is logged and its request skipped. Once made, the
 * window receives progress reports through a signal of this class. Construction and destruction
 * follow a strict order because the helpers hold references to one another.
 */
#include "gui/shell/NimboraUI.h"

#include <QAction>
#include <QCursor>
#include <QDesktopServices>
#include <QMenu>

#include "gui/bridge/GuiLog.h"
#include "gui/shell/BuildVersion.h"
#include "gui/shell/CacheSize.h"
#include "gui/shell/CloudifyProgress.h"
#include "gui/shell/DriveDetector.h"
#include "gui/shell/DriveOffers.h"
#include "gui/shell/FSModel.h"
#include "gui/shell/FolderActivation.h"
#include "gui/shell/MessengerReceiver.h"
#include "gui/shell/TrayMenus.h"
#include "gui/shell/WebRequests.h"

namespace nimbora {
namespace {

// The interval of the periodic update check.
constexpr int kUpdateCheckIntervalMs = 2 * 60 * 60 * 1000;

// Fills in the desktop's default browser when no opener was given, so that users of the context
// can call openUrl without testing it.
OpenUrl browserOr(const OpenUrl& openUrl) {
    if (openUrl) return openUrl;
    return [](const QUrl& page) { QDesktopServices::openUrl(page); };
}

}  // namespace

NimboraUI::NimboraUI(const ShellParts& parts, CoreApi& core, UserPrompts& prompts, TrayIcon& trayIcon,
                     MessengerReceiver& receiver, QuitHandOver::ExitLoop exitLoop, QWidget* parent)
    : QWidget(parent),
      parts_(parts),
      core_(core),
      prompts_(prompts),
      trayIcon_(trayIcon),
      receiver_(receiver),
      context_{core, prompts, CommandContext{&core, receiver.socketPath()}, browserOr(parts.openUrl)} {
    // The order matters: the model must exist before progress_ and activation_, web_ before
    // portal_, and progress_ and activation_ before quit_, because each constructor dereferences
    // the earlier members.
    model_ = std::make_unique<FSModel>();
    menus_ = std::make_unique<TrayMenus>(this);
    progress_ = std::make_unique<CloudifyProgress>(context_.commands, *model_, trayIcon_);
    activation_ = std::make_unique<FolderActivation>(core_, *model_);
    web_ = std::make_unique<WebRequests>();
    portal_ = std::make_unique<PortalLogin>(core_, *web_, context_.openUrl);
    driveOffers_ = std::make_unique<DriveOffers>(context_.commands);
    quit_ =
        std::make_unique<QuitHandOver>(core_, prompts_, *progress_, *activation_, std::move(exitLoop), this);
    // Needs menus_, whose actions it looks up.
    connectActions();

    trayIcon_.setIcon(QString::fromLatin1(NimboraConstants::kTrayIconIdle));
    trayIcon_.setContextMenu(menus_->trayMenu());
    baseToolTip_ = QStringLiteral("NimboraUI:%1\n%2").arg(buildVersionString(), getCoreVersion(core_));
    trayIcon_.setToolTip(baseToolTip_);
    trayIcon_.show();
    connect(&iconTimer_, &QTimer::timeout, this, &NimboraUI::updateTaskbarIcon);
    connect(&trayIcon_, &TrayIcon::activated, this, &NimboraUI::taskbarIconClicked);

    // Needs progress_, which is the receiver of several of the core's signals.
    connectCore();
    core_.setDiskCacheSize(cacheSizeBytes(cacheSizeGiB(core_)));
    core_.setClientVersion(buildVersionString());

    // An absent factory and a factory that returns null both leave updater_ empty and end in the
    // logged branch below.
    if (parts_.updater) {
        updater_ = parts_.updater(context_);
    }
    if (updater_) {
        connect(updater_.get(), &UpdaterApi::installUpdateSignal, this, &NimboraUI::onInstallUpdate);
        connect(updater_.get(), &UpdaterApi::updateAvailableSignal, this, &NimboraUI::onUpdateAvailable);
        // Started after both signals are connected, so that an early offer is not lost. The
        // interval is two hours, 7,200,000 ms.
        updater_->startListeningForUpdates(false, kUpdateCheckIntervalMs);
    } else {
        missingPart("updater", "the update check");
    }

    // Comes last, when the helpers, the menu actions and the core's signals are all in place.
    onLoginAction();
}

NimboraUI::~NimboraUI() {
    // The timer's slot dereferences progress_, so it must not run once the resets below have
    // begun.
    iconTimer_.stop();
    // Those that use the model, the menu bar or the core go first; the model last.
    driveDetector_.reset();
    downloadsWatcher_.reset();
    framework_.reset();
    gettingStarted_.reset();
    aboutBox_.reset();
    loginWindow_.reset();
    updater_.reset();
    // quit_ was built on progress_ and activation_, so it goes before both; likewise portal_ goes
    // before web_.
    quit_.reset();
    driveOffers_.reset();
    portal_.reset();
    web_.reset();
    activation_.reset();
    progress_.reset();
    // The tray icon is only referenced here and may live on, so it must let go of the menu before
    // menus_ destroys it.
    trayIcon_.setContextMenu(nullptr);
    trayIcon_.hide();
    menus_.reset();
    model_.reset();
}

// Binds each menu action to a slot of this class. The tray menu and the menu bar have separate
// actions, but some share a slot, such as the two for the web portal. The actions belong to
// menus_, so this runs once after it is built; a second run would make every action fire twice.
void NimboraUI::connectActions() {
    const TrayMenus& menus = *menus_;
    // Takes only slots without parameters; the checked state that triggered() carries is dropped
    // by the connection.
    const auto on = [this](QAction* action, void (NimboraUI::*slot)()) {
        connect(action, &QAction::triggered, this, slot);
    };
    on(menus.tray(TrayMenus::Login), &NimboraUI::onLoginAction);
    on(menus.tray(TrayMenus::Exit), &NimboraUI::onExitFromMenu);
    on(menus.tray(TrayMenus::Show), &NimboraUI::onShowNimboraAction);
    on(menus.tray(TrayMenus::Find), &NimboraUI::onFindInNimboraAction);
    on(menus.tray(TrayMenus::GetHelp), &NimboraUI::onGetHelpAction);
    on(menus.tray(TrayMenus::WebPortal), &NimboraUI::onWebPortalAction);
    on(menus.tray(TrayMenus::GiveAFriend), &NimboraUI::onInviteAction);
    on(menus.tray(TrayMenus::Update), &NimboraUI::onUpdateAction);

    on(menus.bar(TrayMenus::UploadExisting), &NimboraUI::ontl_AddExistingAction);
    on(menus.bar(TrayMenus::AddSharedFolder), &NimboraUI::ontl_AddShareLinkAction);
    on(menus.bar(TrayMenus::NewZededuviFolder), &NimboraUI::ontl_NewZededuviAction);
    on(menus.bar(TrayMenus::NewSyncFolder), &NimboraUI::ontl_NewSyncAction);
    on(menus.bar(TrayMenus::NewBackupFolder), &NimboraUI::ontl_NewBackupAction);
    on(menus.bar(TrayMenus::FindInBar), &NimboraUI::ontl_FindInNimboraAction);
    on(menus.bar(TrayMenus::Minimize), &NimboraUI::ontl_MinimizeAction);
    on(menus.bar(TrayMenus::Zoom), &NimboraUI::ontl_MaximizeAction);
    on(menus.bar(TrayMenus::RefreshView), &NimboraUI::ontl_RefreshViewAction);
    on(menus.bar(TrayMenus::NextTab), &NimboraUI::ontl_NextTabAction);
    on(menus.bar(TrayMenus::PreviousTab), &NimboraUI::ontl_PreviousTabAction);
    on(menus.bar(TrayMenus::AddTab), &NimboraUI::ontl_AddTabAction);
    on(menus.bar(TrayMenus::SendTab), &NimboraUI::ontl_SendTabAction);
    on(menus.bar(TrayMenus::ManageTab), &NimboraUI::ontl_ManageTabAction);
    on(menus.bar(TrayMenus::SettingsTab), &NimboraUI::ontl_SettingsTabAction);
    on(menus.bar(TrayMenus::OpenWebPortal), &NimboraUI::onWebPortalAction);
    on(menus.bar(TrayMenus::GoToWebsite), &NimboraUI::ontl_NimboraWebsiteAction);
    on(menus.bar(TrayMenus::InviteFriends), &NimboraUI::ontl_InviteFriendsAction);
    on(menus.bar(TrayMenus::GettingStarted), &NimboraUI::ontl_GettingStartedAction);
    on(menus.bar(TrayMenus::ReportIssue), &NimboraUI::ontl_ReportIssueAction);
    on(menus.bar(TrayMenus::FrequentQuestions), &NimboraUI::ontl_FaqsAction);
    on(menus.bar(TrayMenus::About), &NimboraUI::ontl_AboutNimboraAction);
    on(menus.bar(TrayMenus::LoginInBar), &NimboraUI::ontl_LoginAction);
    on(menus.bar(TrayMenus::RegisterNew), &NimboraUI::ontl_RegisterNewAction);
}

// Sends folder changes to the model by way of this class, and cloudify and mount reports straight
// to progress_, whose own signals then come back here.
void NimboraUI::connectCore() {
    connect(&core_, &CoreApi::mountedFSListChanged, this, &NimboraUI::onMountedFilesChanged);
    connect(&core_, &CoreApi::mountPointChanged, this, &NimboraUI::onMountPointChanged);
    connect(&core_, &CoreApi::uploadInitiatedSignal, this, &NimboraUI::onUploadInitiated);
    connect(&core_, &CoreApi::showUISignal, this, &NimboraUI::onCoreShowUI);
    CloudifyProgress* const progress = progress_.get();
    connect(&core_, &CoreApi::cloudifyStateChange, progress, &CloudifyProgress::onCloudifyStateChange);
    connect(&core_, &CoreApi::cloudifyFailSignal, progress, &CloudifyProgress::handleCloudifyFail);
    connect(&core_, &CoreApi::mountFailed, progress, &CloudifyProgress::onMountFailed);
    // Signal to signal: reports pass through this object, so they can be connected before a main
    // window exists. The window joins in when it is created.
    connect(progress, &CloudifyProgress::cloudifyProgressInfo, this, &NimboraUI::cloudifyProgressInfo);
    // The start of a cloudify run brings up the main window, creating it if necessary.
    connect(progress, &CloudifyProgress::cloudifyStarted, this, &NimboraUI::onShowNimboraAction);
}

// Both texts are written for the middle of one log sentence, so pass them without a capital or a
// full stop.
void NimboraUI::missingPart(const char* part, const char* request) const {
    logInfo(LogCategory::Gui) << "NimboraUI: this build has no " << part << "; " << request << " is skipped";
}

// --- The main window and its pages ---

QWidget* NimboraUI::mainWindow() const {
    // Null until the main window has first been shown, so callers must test the result.
    return framework_ ? framework_->window() : nullptr;
}

// Creates the main window on the first call and shows it on every call. After an early return
// framework_ is still empty, which is why callers that go on to use it test it again.
void NimboraUI::onShowNimboraAction() {
    if (!framework_) {
        if (!parts_.framework) {
            missingPart("main window", "showing the main window");
            return;
        }
        framework_ = parts_.framework(context_, *model_, menus_->menuBar());
        // A factory that yields nothing leaves the menu bar with menus_, and the next call tries
        // again.
        if (!framework_) return;
        menus_->handOverMenuBar();
        // Connected only in the creating branch, so showing the window repeatedly does not deliver
        // each report several times.
        connect(this, &NimboraUI::cloudifyProgressInfo, framework_.get(), &MainFramework::onProgressInfo);
        connect(framework_.get(), &MainFramework::isVisible, this, &NimboraUI::onVisibility);
    }
    QWidget* const window = framework_->window();
    // Brings a minimized window back, but also returns a maximized one to its normal size.
    window->showNormal();
    window->raise();
    menus_->setWindowActionsEnabled(true);
}

// Keeps the window-dependent menu actions in step when the window itself reports being shown or
// hidden.
void NimboraUI::onVisibility(bool visible) {
    menus_->setWindowActionsEnabled(visible);
}

// The window is created or raised before the page is chosen. Without a main window part the call
// ends after the log entry.
void NimboraUI::showPage(int tab) {
    onShowNimboraAction();
    if (framework_) framework_->setStackedWidget(tab);
}

// A request from the core to show the program leads to the login when nobody is logged in, rather
// than to the main window.
void NimboraUI::onCoreShowUI() {
    if (loggedIn()) {
        onShowNimboraAction();
    } else {
        onLoginAction();
    }
}

// The page number is ignored. An existing window is switched to the manage page but neither raised
// nor restored here; a missing one is created and shown on whatever page it starts with. Without a
// login nothing happens.
void NimboraUI::onShowUI(int) {
    if (!loggedIn()) return;
    if (framework_) {
        framework_->setStackedWidget(NimboraConstants::TabManage);
    } else {
        onShowNimboraAction();
    }
}

// Goes through onShowUI, so an upload begun without a login opens nothing, and a window that
// already exists is only switched to another page.
void NimboraUI::onUploadInitiated(const QString&, const QString&) {
    onShowUI(NimboraConstants::TabManage);
}

void NimboraUI::onFindInNimboraAction() {
    showPage(NimboraConstants::TabManage);
    // The test is repeated because showPage may have returned without a window.
    if (framework_) framework_->focusSearch();
}

void NimboraUI::ontl_FindInNimboraAction() {
    onFindInNimboraAction();
}

void NimboraUI::ontl_AddTabAction() {
    showPage(NimboraConstants::TabStorage);
}

void NimboraUI::ontl_SendTabAction() {
    showPage(NimboraConstants::TabShare);
}

void NimboraUI::ontl_ManageTabAction() {
    showPage(NimboraConstants::TabManage);
}

void NimboraUI::ontl_SettingsTabAction() {
    showPage(NimboraConstants::TabSettings);
}

// Like the other folder commands below, first shows the manage page and then starts the action
// there, so the user sees where the folder is made.
void NimboraUI::ontl_NewZededuviAction() {
    showPage(NimboraConstants::TabManage);
    if (framework_) framework_->createEmptyZededuviFolder();
}

void NimboraUI::ontl_NewSyncAction() {
    showPage(NimboraConstants::TabManage);
    if (framework_) framework_->createEmptySyncFolder();
}

void NimboraUI::ontl_NewBackupAction() {
    showPage(NimboraConstants::TabManage);
    if (framework_) framework_->createEmptyBackupFolder();
}

void NimboraUI::ontl_AddExistingAction() {
    showPage(NimboraConstants::TabManage);
    if (framework_) framework_->addExistingFolder();
}

void NimboraUI::ontl_AddShareLinkAction() {
    showPage(NimboraConstants::TabManage);
    if (framework_) framework_->onPasteAction();
}

// Stepping through tabs acts on an existing window only; unlike the commands that name a page, it
// never creates or shows one.
void NimboraUI::ontl_NextTabAction() {
    if (framework_) framework_->switchTab(true);
}

void NimboraUI::ontl_PreviousTabAction() {
    if (framework_) framework_->switchTab(false);
}

// A toggle: choosing the command on a minimized window restores it.
void NimboraUI::ontl_MinimizeAction() {
    QWidget* const window = mainWindow();
    if (!window) return;
    if (window->isMinimized()) {
        window->showNormal();
    } else {
        window->showMinimized();
    }
}

// A toggle as well: a maximized window goes back to its normal size.
void NimboraUI::ontl_MaximizeAction() {
    QWidget* const window = mainWindow();
    if (!window) return;
    if (window->isMaximized()) {
        window->showNormal();
    } else {
        window->showMaximized();
    }
}

void NimboraUI::ontl_RefreshViewAction() {
    if (framework_) framework_->refreshFolders();
}

// --- Dialogs ---

void NimboraUI::ontl_AboutNimboraAction() {
    if (!aboutBox_) {
        if (!parts_.aboutBox) {
            missingPart("about box", "showing the about box");
            return;
        }
        // The updater pointer is null when there is no updater, so the factory must accept that.
        // The box is kept and reused, and the destructor drops it before updater_, so the pointer
        // does not outlive its object.
        aboutBox_ = parts_.aboutBox(context_, updater_.get());
        if (!aboutBox_) return;
    }
    aboutBox_->show();
    aboutBox_->raise();
}

void NimboraUI::ontl_GettingStartedAction() {
    // Created once and then reused, like the about box; a factory that returns null is asked again
    // next time.
    if (!gettingStarted_) {
        if (!parts_.gettingStarted) {
            missingPart("getting-started dialog", "showing the getting-started dialog");
            return;
        }
        gettingStarted_ = parts_.gettingStarted(context_);
        if (!gettingStarted_) return;
    }
    gettingStarted_->show();
}

// --- Web pages ---

void NimboraUI::openPage(const QUrl& page) {
    // The opener is never empty, because the constructor passed it through browserOr.
    context_.openUrl(page);
}

void NimboraUI::onGetHelpAction() {
    openPage(NimboraConstants::webAddress(NimboraConstants::kSupportSite));
}

void NimboraUI::ontl_ReportIssueAction() {
    openPage(NimboraConstants::webAddress(NimboraConstants::kSupportSite));
}

void NimboraUI::ontl_FaqsAction() {
    openPage(NimboraConstants::webAddress(NimboraConstants::kFrequentQuestions));
}

void NimboraUI::ontl_NimboraWebsiteAction() {
    openPage(NimboraConstants::webAddress({NimboraConstants::HostRole::WebSite, ""}));
}

void NimboraUI::onWebPortalAction() {
    portal_->onWebPortalAction();
}

void NimboraUI::onInviteAction() {
    portal_->onInviteAction();
}

void NimboraUI::ontl_InviteFriendsAction() {
    onInviteAction();
}

// --- The folder model ---

void NimboraUI::onMountedFilesChanged(const CoreApi::MountedFileSystems& folders) {
    // The signal carries the folder list, which goes to the model as it is.
    model_->setMountedFileSystems(folders);
}

void NimboraUI::onMountPointChanged(const QString&, const QString&) {
    // The signal's own arguments are not used; the list is read afresh from the core and handed
    // over whole, so no single entry has to be patched.
    model_->setMountedFileSystems(core_.getMountedFileSystems());
}

// --- The tray icon ---

void NimboraUI::updateTaskbarIcon() {
    // Work in progress outranks a waiting update, and both outrank idle. With an update on offer
    // and two pending jobs the working picture shows; once the resume list is empty and the count
    // is 0, the upgrade picture takes over.
    const char* picture = NimboraConstants::kTrayIconIdle;
    if (!progress_->resumeList().isEmpty() || core_.getPendingWorkCount() > 0) {
        picture = NimboraConstants::kTrayIconWorking;
    } else if (updateAvailable_) {
        picture = NimboraConstants::kTrayIconUpgrade;
    }
    trayIcon_.setIcon(QString::fromLatin1(picture));
}

void NimboraUI::taskbarIconClicked(QSystemTrayIcon::ActivationReason reason) {
    // Only a plain click is handled here; the context click is served by the menu given to the
    // tray icon in the constructor.
    if (reason != QSystemTrayIcon::Trigger || !menus_->trayMenu()) return;
    // Goes through the action rather than the slot, so a disabled Show entry has no effect here
    // either.
    if (loggedIn() && framework_) menus_->tray(TrayMenus::Show)->trigger();
    // Opened without waiting: the event loop, and with it the core's signals, goes on.
    menus_->trayMenu()->popup(QCursor::pos());
}

// --- Quit and update ---

void NimboraUI::onExitFromMenu() {
    // Passes the login state and the window as they are at this moment; the window is null if none
    // was created.
    quit_->onExitFromMenu(loggedIn(), mainWindow());
}

void NimboraUI::onQuitAction() {
    quit_->onQuitAction();
}

void NimboraUI::onUpdateAvailable() {
    // Not shown at once: the picture changes the next time updateTaskbarIcon runs and finds no
    // work in progress.
    updateAvailable_ = true;
    menus_->insertUpdateAction(updater_ ? updater_->offeredVersion() : QString());
}

void NimboraUI::onUpdateAction() {
    // The updater may be null here and in onInstallUpdate; quit_ receives the raw pointer and this
    // class keeps ownership.
    quit_->onUpdateAction(updater_.get());
}

void NimboraUI::onInstallUpdate() {
    quit_->onInstallUpdate(updater_.get());
}

// Must run only once: the core's connection at the end is not undone by replacing the watchers, so
// a second run would deliver each of the core's drive events twice.
void NimboraUI::startWatchers() {
    if (parts_.downloadsWatcher) downloadsWatcher_ = parts_.downloadsWatcher(context_);
    if (downloadsWatcher_) {
        // Connected before watching starts, so that a find made right away is not missed.
        connect(downloadsWatcher_.get(), &DownloadsWatcher::showUI, this, &NimboraUI::onShowUI);
        downloadsWatcher_->startWatching();
    } else {
        missingPart("downloads watcher", "watching the downloads folder");
    }
    driveDetector_ = std::make_unique<DriveDetector>(*model_);
    // Drives found by the detector and drives reported by the core end in the same slot, so both
    // kinds are offered in the same way.
    connect(driveDetector_.get(), &DriveDetector::windowDriveNotification, driveOffers_.get(),
            &DriveOffers::onExternalDriveDetectedEvent);
    connect(&core_, &CoreApi::externalDriveDetectedEvent, driveOffers_.get(),
            &DriveOffers::onExternalDriveDetectedEvent);
}

}  // namespace nimbora
