/*
 * Ties the page framework and the main window into one object that forwards the tray controller's
 * calls to the pages. The window is built around the framework and becomes its parent, so the
 * framework can vanish with it; the guarded pointer then reads null and the forwarding calls do
 * nothing.
 */
#include "gui/main/MainWindowFramework.h"

#include "gui/main/ReduxUIFramework.h"
#include "gui/main/ReduxUIMainWindow.h"

namespace nimbora {

MainWindowFramework::MainWindowFramework(const ShellContext& context, FSModel& model, QMenuBar* menuBar)
    : framework_(new ReduxUIFramework(context)) {
    // The model is set before the window receives the framework. The signal is relayed as this
    // object's own signal of the same name.
    framework_->setModel(&model);
    connect(framework_, &ReduxUIFramework::isVisible, this, &MainFramework::isVisible);
    window_ = std::make_unique<ReduxUIMainWindow>(framework_, menuBar);
}

MainWindowFramework::~MainWindowFramework() {
    if (framework_) {
        // Cutting the connection first keeps a signal sent during the deletion from being relayed
        // by this half-destroyed object. Deleting the child before the window also takes it off
        // the window's child list, so it is not deleted twice.
        disconnect(framework_, nullptr, this, nullptr);
        delete framework_;
    }
    window_.reset();
}

QWidget* MainWindowFramework::window() {
    return window_.get();
}

void MainWindowFramework::setStackedWidget(int tab) {
    if (framework_) framework_->setStackedWidget(tab);
}

void MainWindowFramework::switchTab(bool next) {
    if (framework_) framework_->switchTab(next);
}

void MainWindowFramework::focusSearch() {
    if (framework_) framework_->focusSearch();
}

void MainWindowFramework::createEmptyZededuviFolder() {
    if (framework_) framework_->createEmptyZededuviFolder();
}

void MainWindowFramework::createEmptySyncFolder() {
    if (framework_) framework_->createEmptySyncFolder();
}

void MainWindowFramework::createEmptyBackupFolder() {
    if (framework_) framework_->createEmptyBackupFolder();
}

void MainWindowFramework::addExistingFolder() {
    if (framework_) framework_->addExistingFolder();
}

void MainWindowFramework::onPasteAction() {
    if (framework_) framework_->onPasteAction();
}

bool MainWindowFramework::refreshFolders() {
    // False tells the caller that there was no folders page to refresh.
    if (!framework_ || !framework_->foldersPage()) return false;
    framework_->onRefreshAction();
    return true;
}

void MainWindowFramework::onProgressInfo(NimboraConstants::ProgressInfo info) {
    if (framework_) framework_->onProgressInfo(std::move(info));
}

std::unique_ptr<MainFramework> createMainFramework(const ShellContext& context, FSModel& model,
                                                   QMenuBar* menuBar) {
    return std::make_unique<MainWindowFramework>(context, model, menuBar);
}

}  // namespace nimbora
