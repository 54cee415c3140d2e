/*
 * Every fake here turns a call into one line of text in the log of the RecordingParts it was built
 * with, so a test can check the order of calls across all of them. The RecordingParts constructor
 * fills the factories; a fake comes into being only when its factory is called, goes to the caller
 * as a unique_ptr, and stays reachable for the test through a QPointer. The fakes and the
 * factories hold the RecordingParts by reference or pointer, so it has to outlive them. Return
 * values come from fields that are read at the moment of the call.
 */
#include "tests/gui/support/RecordingParts.h"

#include <QEvent>
#include <QMenuBar>
#include <QVBoxLayout>

namespace nimbora::test {

bool RecordingLoginWindow::tryAutoLogin() {
    parts_.log.append(QStringLiteral("login.tryAutoLogin"));
    // Read at each call, so a test can set the flag at any time before the controller asks.
    return parts_.autoLoginStarts;
}

void RecordingLoginWindow::showPage(int page) {
    parts_.log.append(QStringLiteral("login.showPage(%1)").arg(page));
}

void RecordingLoginWindow::closeWindow() {
    parts_.log.append(QStringLiteral("login.closeWindow"));
}

RecordingFramework::RecordingFramework(RecordingParts& parts, QMenuBar* menuBar)
    : parts_(parts), window_(std::make_unique<QWidget>()), menuBar_(menuBar) {
    window_->resize(400, 300);
    // The window takes the menu bar over, as the main window does.
    auto* const layout = new QVBoxLayout(window_.get());
    // The layout makes the window the parent of the bar, so the bar is deleted with the window;
    // menuBar_ is a QPointer and turns null then.
    layout->setMenuBar(menuBar);
    window_->installEventFilter(this);
}

RecordingFramework::~RecordingFramework() {
    // A window that is still visible can get a Hide event while it is destroyed. With the filter
    // gone, that event no longer reaches this half-destroyed object and emits no isVisible(false).
    window_->removeEventFilter(this);
}

bool RecordingFramework::eventFilter(QObject* watched, QEvent* event) {
    // Only the window's own Show and Hide become a signal: Show emits isVisible(true), Hide
    // isVisible(false). The event still goes on to the base class, whose answer decides whether
    // the window gets it.
    if (watched == window_.get() && (event->type() == QEvent::Show || event->type() == QEvent::Hide)) {
        emit isVisible(event->type() == QEvent::Show);
    }
    return MainFramework::eventFilter(watched, event);
}

void RecordingFramework::setStackedWidget(int tab) {
    parts_.log.append(QStringLiteral("framework.setStackedWidget(%1)").arg(tab));
}

void RecordingFramework::switchTab(bool next) {
    parts_.log.append(QStringLiteral("framework.switchTab(%1)").arg(next ? "true" : "false"));
}

void RecordingFramework::focusSearch() {
    parts_.log.append(QStringLiteral("framework.focusSearch"));
}

void RecordingFramework::createEmptyZededuviFolder() {
    parts_.log.append(QStringLiteral("framework.createEmptyZededuviFolder"));
}

void RecordingFramework::createEmptySyncFolder() {
    parts_.log.append(QStringLiteral("framework.createEmptySyncFolder"));
}

void RecordingFramework::createEmptyBackupFolder() {
    parts_.log.append(QStringLiteral("framework.createEmptyBackupFolder"));
}

void RecordingFramework::addExistingFolder() {
    parts_.log.append(QStringLiteral("framework.addExistingFolder"));
}

void RecordingFramework::onPasteAction() {
    parts_.log.append(QStringLiteral("framework.onPasteAction"));
}

bool RecordingFramework::refreshFolders() {
    parts_.log.append(QStringLiteral("framework.refreshFolders"));
    // Success on every call; unlike the updater's answers, this one has no field to script a
    // failure.
    return true;
}

void ScriptedUpdater::startListeningForUpdates(bool explicitCheck, int intervalMs) {
    // Each arg call fills the lowest-numbered marker left, so the flag must come before the
    // interval: true and 500 give "updater.startListeningForUpdates(true, 500)".
    parts_.log.append(QStringLiteral("updater.startListeningForUpdates(%1, %2)")
                          .arg(explicitCheck ? "true" : "false")
                          .arg(intervalMs));
}

bool ScriptedUpdater::checkPackage(QString* problem) {
    parts_.log.append(QStringLiteral("updater.checkPackage"));
    // The one field gives both the text and the outcome. On success the caller's string is
    // overwritten with an empty one, so no older problem stays in it.
    if (problem) *problem = packageProblem;
    return packageProblem.isEmpty();
}

// Answers from installerProblem alone; a failing checkPackage before it changes nothing here.
bool ScriptedUpdater::startInstaller(QString* problem) {
    parts_.log.append(QStringLiteral("updater.startInstaller"));
    if (problem) *problem = installerProblem;
    return installerProblem.isEmpty();
}

void RecordingDownloadsWatcher::startWatching() {
    parts_.log.append(QStringLiteral("downloads.startWatching"));
}

RecordingParts::RecordingParts() {
    // The factories capture this, which is why the class can't be copied. If one is called twice,
    // the log gets two create lines and the QPointer follows the newer object.
    parts.loginWindow = [this](const ShellContext&) {
        log.append(QStringLiteral("login.create"));
        auto window = std::make_unique<RecordingLoginWindow>(*this);
        // Taken before the move below, which leaves the local pointer empty.
        loginWindow = window.get();
        return std::unique_ptr<LoginWindow>(std::move(window));
    };
    parts.framework = [this](const ShellContext&, FSModel&, QMenuBar* menuBar) {
        log.append(QStringLiteral("framework.create"));
        auto made = std::make_unique<RecordingFramework>(*this, menuBar);
        framework = made.get();
        return std::unique_ptr<MainFramework>(std::move(made));
    };
    // A bare QWidget stands in for the box, so the log shows its creation but nothing done to it
    // later.
    parts.aboutBox = [this](const ShellContext&, UpdaterApi*) {
        log.append(QStringLiteral("aboutBox.create"));
        auto box = std::make_unique<QWidget>();
        aboutBox = box.get();
        return box;
    };
    parts.gettingStarted = [this](const ShellContext&) {
        log.append(QStringLiteral("gettingStarted.create"));
        auto dialog = std::make_unique<QWidget>();
        gettingStarted = dialog.get();
        return dialog;
    };
    parts.updater = [this](const ShellContext&) {
        log.append(QStringLiteral("updater.create"));
        auto made = std::make_unique<ScriptedUpdater>(*this);
        updater = made.get();
        return std::unique_ptr<UpdaterApi>(std::move(made));
    };
    parts.downloadsWatcher = [this](const ShellContext&) {
        log.append(QStringLiteral("downloads.create"));
        auto made = std::make_unique<RecordingDownloadsWatcher>(*this);
        downloadsWatcher = made.get();
        return std::unique_ptr<DownloadsWatcher>(std::move(made));
    };
    // Pages go to their own list, not to the log: takeLog leaves them in place, and their order
    // relative to the log lines isn't kept.
    parts.openUrl = [this](const QUrl& page) { openedUrls.append(page); };
}

QStringList RecordingParts::takeLog() {
    QStringList taken;
    // Swapping with an empty list hands the lines over and clears the log in one step, so a second
    // call right away returns an empty list.
    taken.swap(log);
    return taken;
}

}  // namespace nimbora::test
