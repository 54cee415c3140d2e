// The tray controller's actions and menus: the tray icon's menu (logged out: login, about, exit;
// logged in: invitation, show, portal, find, help, about, exit; the update action while a release
// is on offer) and the main window's menu bar (logged out: "&Login"; logged in: "&File", "&Window",
// "&Web", "&Help"). The actions are created once, as children of the given owner, which connects
// them; the menus are rebuilt from them.
//
// Threads: the GUI thread only.
#pragma once

#include <QPointer>
#include <QString>
#include <array>
#include <memory>

class QAction;
class QMenu;
class QMenuBar;
class QObject;

namespace nimbora {

class TrayMenus {
  public:
    // The actions of the tray menu (texts translated in the context "NimboraUI").
    enum TrayAction : int {
        Login,
        Exit,
        Show,
        Find,
        GetHelp,
        WebPortal,
        GiveAFriend,
        Update,
        kTrayActionCount
    };
    // The actions of the menu bar (texts not translated); About is also in the tray menu.
    enum BarAction : int {
        UploadExisting,
        AddSharedFolder,
        NewZededuviFolder,
        NewSyncFolder,
        NewBackupFolder,
        FindInBar,
        Minimize,
        Zoom,
        RefreshView,
        NextTab,
        PreviousTab,
        AddTab,
        SendTab,
        ManageTab,
        SettingsTab,
        OpenWebPortal,
        GoToWebsite,
        InviteFriends,
        GettingStarted,
        ReportIssue,
        FrequentQuestions,
        About,
        LoginInBar,
        RegisterNew,
        kBarActionCount
    };

    // Creates every action (children of `actionOwner`, which must outlive this object) and the
    // menus, in their logged-out form.
    explicit TrayMenus(QObject* actionOwner);
    ~TrayMenus();

    TrayMenus(const TrayMenus&) = delete;
    TrayMenus& operator=(const TrayMenus&) = delete;

    QAction* tray(TrayAction action) const { return tray_[action]; }
    QAction* bar(BarAction action) const { return bar_[action]; }
    QMenu* trayMenu() const { return trayMenu_.get(); }
    // Null once a window that took it over has deleted it.
    QMenuBar* menuBar() const;
    // Gives the menu bar to its new owner (a window); this object keeps using it while it lives.
    QMenuBar* handOverMenuBar();

    // Rebuilds the tray menu and the menu bar for the login state; the update action is dropped.
    void update(bool loggedIn);
    // Puts the update action, with the tooltip "Update to Version " and `version`, before a new
    // separator before "&Exit Nimbora"; false, changing nothing, when it is there already.
    bool insertUpdateAction(const QString& version);
    // The window actions (minimise, zoom, refresh, next and previous tab).
    void setWindowActionsEnabled(bool enabled);
    // While a login runs (retry false) the login actions wait; retry true: they are offered again.
    void setLoginAttempt(bool retry);

  private:
    std::array<QAction*, kTrayActionCount> tray_{};
    std::array<QAction*, kBarActionCount> bar_{};
    std::unique_ptr<QMenu> trayMenu_;
    std::unique_ptr<QMenu> fileMenu_;
    std::unique_ptr<QMenu> createNewMenu_;
    std::unique_ptr<QMenu> windowMenu_;
    std::unique_ptr<QMenu> selectTabMenu_;
    std::unique_ptr<QMenu> webMenu_;
    std::unique_ptr<QMenu> helpMenu_;
    std::unique_ptr<QMenu> loginMenu_;
    std::unique_ptr<QMenuBar> ownedMenuBar_;  // null once handed over
    QPointer<QMenuBar> menuBar_;
};

}  // namespace nimbora
