// The about box: the program's and the core's versions, a button that asks the self-updater for
// an explicit check, and a button that copies a block of system information (versions, cache
// size, operating system) to the clipboard for support requests. A top-level window; closing it
// only hides it, so that the tray controller shows the same box again.
//
// The update button reads "Check for updates" and is enabled, or "Checking..." and disabled from a
// click until the updater answers that nothing is newer or the window closes. An offered update
// closes the box (the updater's own window takes over). Without an updater the button stays
// disabled and its tooltip says that this installation checks for no updates.
//
// Threads: the GUI thread only.
#pragma once

#include <QPointer>
#include <QWidget>
#include <memory>

namespace Ui {
class RxUIAboutDialog;
}

namespace nimbora {

struct ShellContext;
class UpdaterApi;

class RxUIAboutDialog : public QWidget {
    Q_OBJECT

  public:
    // `context` outlives the box; `updater` may be null (no self-updater).
    RxUIAboutDialog(const ShellContext& context, UpdaterApi* updater, QWidget* parent = nullptr);
    ~RxUIAboutDialog() override;

  public slots:
    void onCloseButton();
    void onSysInfoButton();
    void onUpdateButton();
    void onUpdateAvailable();
    void onUpdateUnavailable();

  protected:
    void closeEvent(QCloseEvent* event) override;
    // Escape closes the box, as it closes a dialog.
    void keyPressEvent(QKeyEvent* event) override;

  private:
    // The button back to "Check for updates", enabled when there is an updater to ask.
    void resetUpdateButton();

    const ShellContext& context_;
    QPointer<UpdaterApi> updater_;
    std::unique_ptr<Ui::RxUIAboutDialog> ui_;
};

// The about box of the program (ShellParts::aboutBox).
std::unique_ptr<QWidget> createAboutBox(const ShellContext& context, UpdaterApi* updater);

}  // namespace nimbora
