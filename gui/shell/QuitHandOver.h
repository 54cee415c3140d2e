// How the program ends: the tray's exit and update actions and the updater's install request. Each
// stop of the core first records which folders the user left unmounted, and asks the user before
// forcing a stop that a folder in use refused. A quit stores the unfinished cloudifies and ends the
// event loop; an update hands over to the updater's checked installer once the core has stopped.
// A refused or cancelled step leaves the program running as it was. While one request runs (its
// questions wait in nested event loops), and for good once the event loop was told to end, a
// further exit, quit or update request is logged and ignored.
//
// Threads: the GUI thread only (the core's stop blocks it until the folders are released).
#pragma once

#include <QObject>
#include <functional>

#include "gui/shell/UserPrompts.h"

class QWidget;

namespace nimbora {

class CloudifyProgress;
class CoreApi;
class FolderActivation;
class UpdaterApi;

class QuitHandOver : public QObject {
    Q_OBJECT

  public:
    // Ends the event loop with an exit code.
    using ExitLoop = std::function<void(int code)>;

    // All four must outlive this object. `exitLoop` empty: QCoreApplication::exit. When `parent`
    // is a widget (the tray controller), the force question is its child.
    QuitHandOver(CoreApi& core, UserPrompts& prompts, CloudifyProgress& progress,
                 FolderActivation& activation, ExitLoop exitLoop = {}, QObject* parent = nullptr);

    // Records the unmounted folders, then stops the core; when a folder in use refuses, asks
    // whether to force the stop. True once the core has stopped, false when the user kept it.
    bool shutdownCore();

    // "&Exit Nimbora": when logged in and both DisableExitNotify and DisableAllNotify are stored
    // as 0 (absent is not 0), asks first (any answer but Yes ends here); closes `mainWindow` (may
    // be null) when it is shown, then onQuitAction.
    void onExitFromMenu(bool loggedIn, QWidget* mainWindow);
    // Stops the core (nothing more when the user keeps it running), stores IsStartUp 0 and the
    // resume list, and ends the event loop with 0.
    void onQuitAction();

    // "&Update Nimbora": asks whether to quit and install; Yes: onInstallUpdate.
    void onUpdateAction(UpdaterApi* updater);
    // Installs the update on offer (also the updater's own request, without a question): the
    // package must pass the updater's check (else its problem is shown and nothing stops), the
    // core must stop (Cancel at the force question ends the install), the resume list is stored,
    // and the updater starts the installer; the event loop ends with 0 once it started, with 1
    // (its problem shown) when it could not. A null updater is only logged.
    void onInstallUpdate(UpdaterApi* updater);

    // The questions as they are asked: before quitting (logged in), before forcing the core's stop
    // (a child of `parent` when not null), before an update.
    static MessageRequest exitQuestion();
    static MessageRequest forceQuestion(QWidget* parent);
    static MessageRequest updateQuestion();

  private:
    // Whether a new request may run now; logs the one that may not.
    bool mayStart(const char* request) const;
    void quit();
    void install(UpdaterApi& updater);
    void endLoop(int code);
    // The updater's problem, shown to the user.
    void showProblem(const QString& problem);

    CoreApi& core_;
    UserPrompts& prompts_;
    CloudifyProgress& progress_;
    FolderActivation& activation_;
    ExitLoop exitLoop_;
    // A request runs now.
    bool busy_ = false;
    // The event loop was told to end.
    bool ended_ = false;
};

}  // namespace nimbora
