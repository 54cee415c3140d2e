/*
 * Lends its own menu to a tray icon it does not own, and turns the menu's one action into a
 * two-step stop of the core: a plain request first, a forced one only after a refusal and the
 * user's consent.
 */
#include "gui/shell/StandInTray.h"

#include <QCoreApplication>

#include "gui/bridge/CoreApi.h"
#include "gui/shell/NimboraConstants.h"
#include "gui/shell/TrayIcon.h"
#include "gui/shell/UserPrompts.h"

namespace nimbora {

StandInTray::StandInTray(TrayIcon& icon, CoreApi& core, UserPrompts& prompts, QObject* parent)
    : QObject(parent), icon_(icon), core_(core), prompts_(prompts) {
    menu_.addAction(tr("&Exit Nimbora"), this, &StandInTray::exitNimbora);
    icon_.setIcon(QString::fromLatin1(NimboraConstants::kTrayIconIdle));
    icon_.setToolTip(QString::fromLatin1(NimboraConstants::kProductName));
    icon_.setContextMenu(&menu_);
    icon_.show();
}

StandInTray::~StandInTray() {
    // The icon outlives this object while menu_ dies with it, so the icon must drop the pointer
    // here.
    icon_.setContextMenu(nullptr);
    icon_.hide();
}

void StandInTray::exitNimbora() {
    if (!core_.shutdown(false)) {
        MessageRequest question;
        question.icon = QMessageBox::Question;
        question.title = QString::fromLatin1(NimboraConstants::kProductName);
        question.text = tr("You have files being used by Nimbora. Are you sure you want to force exit?");
        question.buttons = QMessageBox::Ok | QMessageBox::Cancel;
        // Any answer but Ok returns before quit().
        if (prompts_.ask(question) != QMessageBox::Ok) return;
        core_.shutdown(true);
    }
    QCoreApplication::quit();
}

}  // namespace nimbora
