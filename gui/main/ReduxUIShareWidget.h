// The Send page of the main window, on which the user sends one folder to friends. The user drops
// a folder on the page's drop area, or clicks it and picks one; the page starts the "-sendThis"
// background command for it, shows the share's progress and, when the core's share link arrives,
// the link with buttons that copy it, put it into an e-mail or post it on one of two social sites
// in the browser. The help button lays the share help over the page.
//
// The page has four looks: idle, link requested (a spinner while the folders page's request is
// made), sharing (progress bar, time estimate and Cancel) and link shown (the folder's name, the
// link and its buttons). Names and links are shown as plain text; the link viewer escapes the
// link, and only an https link on the portal host opens from it.
//
// Threads: the GUI thread only (the core's share link arrives queued from a pool thread).
#pragma once

#include <QElapsedTimer>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <memory>

#include "gui/shell/NimboraConstants.h"

class QMovie;
class QShowEvent;

namespace Ui {
class ReduxUIShareWidget;
}

namespace nimbora {

class RxUIDialogStack;
struct ShellContext;

class ReduxUIShareWidget : public QWidget {
    Q_OBJECT

  public:
    // `context` outlives the page. The page starts idle.
    explicit ReduxUIShareWidget(const ShellContext& context, QWidget* parent = nullptr);
    ~ReduxUIShareWidget() override;

    // A share link was asked for elsewhere: "Creating a Share Link..." with the spinner until the
    // link (or its failure) arrives.
    void showLinkRequested();

  public slots:
    // One progress record of the folder that is being sent.
    void updateSharingProgress(NimboraConstants::ProgressInfo info);
    // Starts sending the folder at `path`.
    void onShareFolderDropped(const QString& path);
    void onCopyButton();
    void onHelpButton();
    void onHelpClose();
    // The core's answer: the shown text of the folder (its path, or its name when it has no
    // mount point) and the link, empty when none could be made.
    void onShareLink(const QString& path, const QString& link);
    void onCancelShare();
    void onShareEmailButton();
    void onShareFacebookButton();
    void onShareTwitterButton();
    void onDropWidgetHover();
    void onDropWidgetUnhover();
    void onDropWidgetClicked();
    void onClearLinkButtonClicked();

  protected:
    // "Copy to Clipboard" again at every showing.
    void showEvent(QShowEvent* event) override;

  private:
    // The link viewer's anchor was clicked.
    void openLink();
    // Leaves the sharing look: progress hidden, instruction shown, drops back with the idle picture.
    void endSharing();
    void showIdleInstruction();
    void hideSpinner();
    void openIfSet(const QUrl& url);

    std::unique_ptr<Ui::ReduxUIShareWidget> ui_;
    const ShellContext& context_;
    // The folder whose share progress is on show; Cancel cancels it.
    QString currentShareUuid_;
    // The shared folder's name for the mail and posts; the hover also keeps the instruction here.
    QString folderText_;
    // The link on show, as the core gave it.
    QString link_;
    // Started with a share's progress; feeds the time estimate.
    QElapsedTimer progressClock_;
    bool helpShown_ = false;
    // From showLinkRequested until the link arrives: the hover leaves the instruction alone.
    bool linkRequested_ = false;
    QPointer<RxUIDialogStack> helpOverlay_;
    QMovie* spinner_;  // a child of the page
};

}  // namespace nimbora
