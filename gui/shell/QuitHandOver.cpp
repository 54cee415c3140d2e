/*
 * Carries out the tray's exit, quit and update requests and the install request. Each handler
 * passes mayStart(), holds busy_ through a scoped rollback, asks its question if it has one, and
 * continues in quit() or install(). Both must get true from shutdownCore() before they store the
 * resume list, and both finish in endLoop(), which sets ended_ for good. Returning earlier resets
 * busy_, so a declined question leaves the next request free to run.
 */
#include "gui/shell/QuitHandOver.h"

#include <QCoreApplication>
#include <QScopedValueRollback>
#include <QWidget>
#include <utility>

#include "gui/bridge/CoreApi.h"
#include "gui/bridge/GuiLog.h"
#include "gui/shell/CloudifyProgress.h"
#include "gui/shell/FolderActivation.h"
#include "gui/shell/GuiSettings.h"
#include "gui/shell/NimboraConstants.h"
#include "gui/shell/UpdaterApi.h"

namespace nimbora {

namespace {

QString productName() {
    return QString::fromLatin1(NimboraConstants::kProductName);
}

// The window-modal Yes/No question, Yes by default, before the program quits.
MessageRequest aboutToQuit(const QString& text, const QString& informativeText) {
    MessageRequest question;
    question.icon = QMessageBox::Question;
    question.title = QuitHandOver::tr("You are about to quit Nimbora!");
    question.text = text;
    question.informativeText = informativeText;
    question.buttons = QMessageBox::Yes | QMessageBox::No;
    question.defaultButton = QMessageBox::Yes;
    question.modality = Qt::WindowModal;
    return question;
}

}  // namespace

QuitHandOver::QuitHandOver(CoreApi& core, UserPrompts& prompts, CloudifyProgress& progress,
                           FolderActivation& activation, ExitLoop exitLoop, QObject* parent)
    : QObject(parent),
      core_(core),
      prompts_(prompts),
      progress_(progress),
      activation_(activation),
      exitLoop_(std::move(exitLoop)) {
    // Calling an empty std::function throws std::bad_function_call; with the default put in here,
    // endLoop() can call exitLoop_ without a check.
    if (!exitLoop_) exitLoop_ = [](int code) { QCoreApplication::exit(code); };
}

MessageRequest QuitHandOver::exitQuestion() {
    return aboutToQuit(
        tr("You won't have access to folders you have made Zededuvi. Do you still wish to quit?"),
        tr("You can disable this warning under settings."));
}

MessageRequest QuitHandOver::forceQuestion(QWidget* parent) {
    MessageRequest question;
    question.parent = parent;
    question.icon = QMessageBox::Question;
    question.title = productName();
    question.text = tr("You have files being used by Nimbora. Are you sure you want to force exit?");
    // shutdownCore() compares the answer with Ok, so these buttons and that test must change
    // together.
    question.buttons = QMessageBox::Ok | QMessageBox::Cancel;
    return question;
}

MessageRequest QuitHandOver::updateQuestion() {
    return aboutToQuit(tr("Quit Nimbora and install the update?"),
                       tr("Please close any files and folders being used by Nimbora."));
}

bool QuitHandOver::shutdownCore() {
    // Written ahead of the stop, so the list is stored even when the user then keeps the core
    // running; the next attempt writes it again.
    activation_.saveDeactivatedList();
    if (core_.shutdown(false)) return true;
    // A mounted folder with files in use refused to be released; the core goes on running.
    if (prompts_.ask(forceQuestion(qobject_cast<QWidget*>(parent()))) != QMessageBox::Ok) {
        // Any answer but Ok lands here. The false makes quit() and install() return before
        // endLoop(), so the program runs on.
        logInfo(LogCategory::Gui) << "QuitHandOver: the user keeps the core running";
        return false;
    }
    core_.shutdown(true);
    return true;
}

bool QuitHandOver::mayStart(const char* request) const {
    // busy_ alone is not enough: it falls back when the handler returns, while the event loop may
    // still deliver a request before the exit takes effect. ended_ covers that gap.
    if (!busy_ && !ended_) return true;
    logInfo(LogCategory::Gui) << "QuitHandOver: " << request << " ignored: "
                              << (ended_ ? "the program is ending" : "a quit or update is under way");
    return false;
}

void QuitHandOver::onExitFromMenu(bool loggedIn, QWidget* mainWindow) {
    if (!mayStart("exit")) return;
    // Stays set through the question and the whole of quit(), and is reset on each return path,
    // the declined question included.
    const QScopedValueRollback<bool> busy(busy_, true);
    const bool ask = loggedIn &&
                     GuiSettings::readsZero(QString::fromLatin1(NimboraConstants::kDisableExitNotify)) &&
                     GuiSettings::readsZero(QString::fromLatin1(NimboraConstants::kDisableAllNotify));
    if (ask && prompts_.ask(exitQuestion()) != QMessageBox::Yes) return;
    // Closing the window does not end the program by itself, since runNimbora() turns off quitting
    // on the last closed window; the quit() below does that.
    if (mainWindow != nullptr && !mainWindow->isHidden()) mainWindow->close();
    // Calls quit() and not onQuitAction(), whose mayStart() would refuse because busy_ is already
    // set here. onUpdateAction() calls install() directly for the same reason.
    quit();
}

void QuitHandOver::onQuitAction() {
    if (!mayStart("quit")) return;
    const QScopedValueRollback<bool> busy(busy_, true);
    quit();
}

void QuitHandOver::quit() {
    if (!shutdownCore()) return;
    // Reached only after shutdownCore() returned true, so a quit the user called off changes
    // neither this setting nor the resume list.
    GuiSettings::writeInt(QString::fromLatin1(NimboraConstants::kIsStartUp), 0);
    progress_.saveResumeList();
    endLoop(0);
}

void QuitHandOver::onUpdateAction(UpdaterApi* updater) {
    if (!mayStart("update")) return;
    const QScopedValueRollback<bool> busy(busy_, true);
    if (prompts_.ask(updateQuestion()) != QMessageBox::Yes) return;
    if (updater == nullptr) {
        logWarning(LogCategory::Gui) << "QuitHandOver: no updater in this build; nothing to install";
        return;
    }
    install(*updater);
}

void QuitHandOver::onInstallUpdate(UpdaterApi* updater) {
    if (updater == nullptr) {
        logWarning(LogCategory::Gui) << "QuitHandOver: no updater in this build; nothing to install";
        return;
    }
    if (!mayStart("install")) return;
    const QScopedValueRollback<bool> busy(busy_, true);
    install(*updater);
}

void QuitHandOver::install(UpdaterApi& updater) {
    QString problem;
    // Checked while the core still runs: a package that fails costs the user a message and nothing
    // else. After shutdownCore() there is no way back, so both outcomes of startInstaller() end
    // the loop.
    if (!updater.checkPackage(&problem)) {
        logWarning(LogCategory::Gui) << "QuitHandOver: the update package did not pass its check: "
                                     << problem;
        showProblem(problem);
        return;
    }
    if (!shutdownCore()) return;
    // Stored before the installer is started, so the list is kept whether or not that start
    // succeeds. Unlike quit(), this path leaves IsStartUp as it is.
    progress_.saveResumeList();
    if (!updater.startInstaller(&problem)) {
        // The core has stopped already: the program cannot go on, so it ends with the failure.
        logError(LogCategory::Gui) << "QuitHandOver: the update installer did not start: " << problem;
        // Shown before endLoop(), with busy_ still set, so a request that arrives while the box is
        // open is ignored.
        showProblem(problem);
        endLoop(1);
        return;
    }
    logInfo(LogCategory::Gui) << "QuitHandOver: the update installer started; the program ends";
    endLoop(0);
}

void QuitHandOver::endLoop(int code) {
    ended_ = true;
    exitLoop_(code);
}

void QuitHandOver::showProblem(const QString& problem) {
    MessageRequest box;
    box.icon = QMessageBox::Warning;
    box.title = productName();
    // A failure that comes without a text still gives the user a message.
    box.text = problem.isEmpty() ? tr("The update could not be installed.") : problem;
    prompts_.ask(box);
}

}  // namespace nimbora
