/*
 * Creates a fixed set of actions once and arranges them into menus that change with the login
 * state. The constructor makes the actions first, then the submenus that hold them, then an empty
 * menu bar and tray menu, and lets update fill those two. Later calls to update empty and refill
 * the same two objects, so pointers to them stay good across logins and logouts. The actions
 * belong to the owner passed in, the menus to this object, and the bar may pass to a window, after
 * which it is reached through a guarded pointer.
 */
#include "gui/shell/TrayMenus.h"

#include <QAction>
#include <QCoreApplication>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>

namespace nimbora {
namespace {

// The English text is itself the lookup key: changing a literal in the constructor loses its
// translation until the translation files follow. Without a match the text comes back unchanged.
QString trayMenuText(const char* text) {
    return QCoreApplication::translate("NimboraUI", text);
}

// `owner` becomes the parent and deletes the action; menus that show it only refer to it. An empty
// `keys` leaves the action without a shortcut.
QAction* newAction(QObject* owner, const QString& text, const QKeySequence& keys = QKeySequence()) {
    auto* const action = new QAction(text, owner);
    if (!keys.isEmpty()) action->setShortcut(keys);
    return action;
}

}  // namespace

TrayMenus::TrayMenus(QObject* actionOwner) {
    tray_[Login] = newAction(actionOwner, trayMenuText("&Login to Nimbora"));
    tray_[Exit] = newAction(actionOwner, trayMenuText("&Exit Nimbora"));
    tray_[Show] = newAction(actionOwner, trayMenuText("&Show Nimbora"));
    tray_[Find] = newAction(actionOwner, trayMenuText("&Find in Nimbora"));
    tray_[GetHelp] = newAction(actionOwner, trayMenuText("&Get Help"));
    tray_[WebPortal] = newAction(actionOwner, trayMenuText("&Access Nimbora on the Web"));
    tray_[GiveAFriend] = newAction(actionOwner, trayMenuText("&Give a Friend Nimbora"));
    tray_[Update] = newAction(actionOwner, trayMenuText("&Update Nimbora"));

    // Joins modifiers and key into one chord: ctrlShift(Qt::Key_I) gives Ctrl+Shift+I. Qt maps
    // CTRL to the Command key on macOS.
    const auto ctrl = [](int key) { return QKeySequence(Qt::CTRL | key); };
    const auto ctrlShift = [](int key) { return QKeySequence(Qt::CTRL | Qt::SHIFT | key); };
    // New, Paste and Refresh are Qt's standard keys, so the chord follows the platform's
    // convention; QKeySequence takes the first binding the platform lists, for instance Ctrl+N for
    // New.
    bar_[UploadExisting] =
        newAction(actionOwner, QStringLiteral("&Upload an Existing Folder"), QKeySequence::New);
    bar_[AddSharedFolder] =
        newAction(actionOwner, QStringLiteral("&Add a Shared Folder"), QKeySequence::Paste);
    bar_[NewZededuviFolder] =
        newAction(actionOwner, QStringLiteral("&New Zededuvi Folder"), ctrlShift(Qt::Key_I));
    bar_[NewSyncFolder] = newAction(actionOwner, QStringLiteral("&New Sync Folder"), ctrlShift(Qt::Key_S));
    bar_[NewBackupFolder] =
        newAction(actionOwner, QStringLiteral("&New Backup Folder"), ctrlShift(Qt::Key_B));
    bar_[FindInBar] = newAction(actionOwner, QStringLiteral("&Find in Nimbora"), ctrl(Qt::Key_F));
    bar_[Minimize] = newAction(actionOwner, QStringLiteral("&Minimize"), ctrl(Qt::Key_M));
    bar_[Zoom] = newAction(actionOwner, QStringLiteral("&Zoom"));
    bar_[RefreshView] = newAction(actionOwner, QStringLiteral("&Refresh View"), QKeySequence::Refresh);
    bar_[NextTab] = newAction(actionOwner, QStringLiteral("&Select Next Tab"), ctrl(Qt::Key_BracketRight));
    bar_[PreviousTab] =
        newAction(actionOwner, QStringLiteral("&Select Previous Tab"), ctrl(Qt::Key_BracketLeft));
    bar_[AddTab] = newAction(actionOwner, QStringLiteral("&Add Tab"));
    bar_[SendTab] = newAction(actionOwner, QStringLiteral("&Send Tab"));
    bar_[ManageTab] = newAction(actionOwner, QStringLiteral("&Manage Tab"));
    bar_[SettingsTab] = newAction(actionOwner, QStringLiteral("&Settings Tab"));
    bar_[OpenWebPortal] =
        newAction(actionOwner, QStringLiteral("&Open Web Portal"), QKeySequence(Qt::Key_F2));
    bar_[GoToWebsite] = newAction(actionOwner, QStringLiteral("&Go to Nimbora Website"));
    bar_[InviteFriends] = newAction(actionOwner, QStringLiteral("&Invite Friends to Nimbora!"));
    bar_[GettingStarted] = newAction(actionOwner, QStringLiteral("&Getting Started with Nimbora!"));
    bar_[ReportIssue] = newAction(actionOwner, QStringLiteral("&Report an Issue"));
    bar_[FrequentQuestions] = newAction(actionOwner, QStringLiteral("&Frequently Asked Questions (FAQs)"));
    bar_[About] = newAction(actionOwner, QStringLiteral("&About Nimbora..."));
    bar_[LoginInBar] = newAction(actionOwner, QStringLiteral("&Login to Nimbora"));
    bar_[RegisterNew] = newAction(actionOwner, QStringLiteral("&Register a new Account"));
    // The five window actions start disabled and stay so until a caller enables them; update does
    // not touch their state. The other actions start enabled.
    setWindowActionsEnabled(false);

    // addMenu takes no ownership of a submenu, which is why createNewMenu_ and selectTabMenu_ are
    // members of their own beside the menus that show them. Separators, in contrast, belong to the
    // menu that made them.
    fileMenu_ = std::make_unique<QMenu>(QStringLiteral("&File"));
    createNewMenu_ = std::make_unique<QMenu>(QStringLiteral("&Create New..."));
    createNewMenu_->addActions({bar_[NewZededuviFolder], bar_[NewSyncFolder], bar_[NewBackupFolder]});
    fileMenu_->addActions({bar_[UploadExisting], bar_[AddSharedFolder]});
    fileMenu_->addSeparator();
    fileMenu_->addMenu(createNewMenu_.get());
    fileMenu_->addSeparator();
    fileMenu_->addAction(bar_[FindInBar]);

    windowMenu_ = std::make_unique<QMenu>(QStringLiteral("&Window"));
    selectTabMenu_ = std::make_unique<QMenu>(QStringLiteral("&Select a Tab"));
    selectTabMenu_->addActions({bar_[AddTab], bar_[SendTab], bar_[ManageTab], bar_[SettingsTab]});
    windowMenu_->addActions({bar_[Minimize], bar_[Zoom]});
    windowMenu_->addSeparator();
    windowMenu_->addAction(bar_[RefreshView]);
    windowMenu_->addSeparator();
    windowMenu_->addActions({bar_[NextTab], bar_[PreviousTab]});
    windowMenu_->addMenu(selectTabMenu_.get());

    webMenu_ = std::make_unique<QMenu>(QStringLiteral("&Web"));
    webMenu_->addAction(bar_[OpenWebPortal]);
    webMenu_->addSeparator();
    webMenu_->addActions({bar_[GoToWebsite], bar_[InviteFriends]});

    helpMenu_ = std::make_unique<QMenu>(QStringLiteral("&Help"));
    helpMenu_->addAction(bar_[GettingStarted]);
    helpMenu_->addSeparator();
    helpMenu_->addActions({bar_[ReportIssue], bar_[FrequentQuestions]});
    helpMenu_->addSeparator();
    helpMenu_->addAction(bar_[About]);

    // About sits here, in the help menu and in the tray menu as one and the same action, so a
    // change to its text or state shows in all three.
    loginMenu_ = std::make_unique<QMenu>(QStringLiteral("&Login"));
    loginMenu_->addAction(bar_[LoginInBar]);
    loginMenu_->addSeparator();
    loginMenu_->addAction(bar_[RegisterNew]);
    loginMenu_->addSeparator();
    loginMenu_->addAction(bar_[About]);

    // Two pointers to one bar: ownedMenuBar_ decides who deletes it, menuBar_ only watches it and
    // turns null when it is deleted, whoever does that.
    ownedMenuBar_ = std::make_unique<QMenuBar>();
    menuBar_ = ownedMenuBar_.get();
    trayMenu_ = std::make_unique<QMenu>();
    // Comes last because update uses the tray menu, the bar and the menus built above.
    update(false);
}

// Defined here, where QMenu and QMenuBar are complete types, as the unique_ptr members need for
// deleting; the header only declares them. A bar that was handed over is left to its window, but
// the menus shown in it are deleted with this object.
TrayMenus::~TrayMenus() = default;

QMenuBar* TrayMenus::menuBar() const {
    return menuBar_.data();
}

// Ends this object's ownership without touching menuBar_, so update goes on filling the bar. The
// caller must take care of deleting it; a second call returns null.
QMenuBar* TrayMenus::handOverMenuBar() {
    return ownedMenuBar_.release();
}

void TrayMenus::update(bool loggedIn) {
    // clear deletes the separators, which the menu owns, but only detaches the shared actions,
    // whose parent is the action owner. They can therefore be added again below. The update action
    // goes too, so a caller that still has a release on offer must call insertUpdateAction again
    // after each update.
    trayMenu_->clear();
    if (loggedIn) {
        trayMenu_->addAction(tray_[GiveAFriend]);
        trayMenu_->addSeparator();
        trayMenu_->addActions({tray_[Show], tray_[WebPortal]});
        trayMenu_->addSeparator();
        trayMenu_->addActions({tray_[Find], tray_[GetHelp]});
    } else {
        trayMenu_->addAction(tray_[Login]);
    }
    trayMenu_->addSeparator();
    trayMenu_->addActions({bar_[About], tray_[Exit]});

    // The bar can be gone with its window while the tray lives on; the tray menu above is rebuilt
    // all the same.
    if (!menuBar_) return;
    // Takes the menus off the bar without deleting them, since this object holds them; the
    // branches below put back the ones that fit the login state.
    menuBar_->clear();
    if (loggedIn) {
        for (QMenu* menu : {fileMenu_.get(), windowMenu_.get(), webMenu_.get(), helpMenu_.get()}) {
            menuBar_->addMenu(menu);
        }
    } else {
        menuBar_->addMenu(loginMenu_.get());
    }
}

bool TrayMenus::insertUpdateAction(const QString& version) {
    // Whether the action is in the menu is the only record of an earlier insertion. A repeated
    // call thus leaves the first version's tooltip in place until update has dropped the action.
    if (trayMenu_->actions().contains(tray_[Update])) return false;
    // Both insertions go before a given action, so the separator is made first and then serves as
    // the anchor. About, separator-free before Exit, becomes About, Update, separator, Exit.
    QAction* const separator = trayMenu_->insertSeparator(tray_[Exit]);
    trayMenu_->insertAction(separator, tray_[Update]);
    tray_[Update]->setToolTip(QStringLiteral("Update to Version ") + version);
    return true;
}

void TrayMenus::setWindowActionsEnabled(bool enabled) {
    for (BarAction action : {Minimize, Zoom, RefreshView, NextTab, PreviousTab})
        bar_[action]->setEnabled(enabled);
}

// `retry` is also the enabled state. With false, both login entries and the registration entry are
// greyed out, so that no second attempt starts from a menu while one runs; About and Exit stay
// usable.
void TrayMenus::setLoginAttempt(bool retry) {
    const QString text = retry ? QStringLiteral("& Log in to Nimbora") : QStringLiteral("& Logging in...");
    for (QAction* action : {tray_[Login], bar_[LoginInBar]}) {
        action->setText(text);
        action->setEnabled(retry);
    }
    bar_[RegisterNew]->setEnabled(retry);
}

}  // namespace nimbora
