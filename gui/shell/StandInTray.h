// The tray until the tray controller exists: the idle icon, the tooltip "Nimbora" and a menu with
// "&Exit Nimbora", which stops the core and ends the program. When a mounted folder's files are in
// use the core refuses the stop, and the user is asked whether to force it.
#pragma once

#include <QMenu>
#include <QObject>

namespace nimbora {

class CoreApi;
class TrayIcon;
class UserPrompts;

class StandInTray : public QObject {
    Q_OBJECT

  public:
    // Sets up and shows `icon`; all three must outlive this object.
    StandInTray(TrayIcon& icon, CoreApi& core, UserPrompts& prompts, QObject* parent = nullptr);
    ~StandInTray() override;

    // The icon's menu (for the screenshots).
    QMenu& menu() { return menu_; }

    // "&Exit Nimbora": the core's stop, asking before a forced one; the event loop ends once the
    // core has stopped, and goes on when the user keeps it running.
    void exitNimbora();

  private:
    TrayIcon& icon_;
    CoreApi& core_;
    UserPrompts& prompts_;
    QMenu menu_;
};

}  // namespace nimbora
