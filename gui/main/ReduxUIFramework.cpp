/*
 * Joins the five pages of the main window in one stack, with the tab strip beside it choosing the
 * page. What the pages take in by drop, paste or double click arrives here as signals and becomes
 * a background command, a mount or an opened folder. Folders pass through the type setting or a
 * type dialog first, while links go straight to a command. Progress reports also come through here
 * and are split between the share page and the other pages, with the strip showing how many
 * folders are active. setModel has to be called before progress reaches any page.
 */
#include "gui/main/ReduxUIFramework.h"

#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QFileInfo>
#include <QHideEvent>
#include <QIcon>
#include <QLineEdit>
#include <QShowEvent>
#include <QUrl>
#include <iterator>

#include "gui/account/ReduxUIGetHelpWidget.h"
#include "gui/account/ReduxUISettingsWidget.h"
#include "gui/bridge/GuiLog.h"
#include "gui/main/ReduxUICloudifyWidget.h"
#include "gui/main/ReduxUIFoldersWidget.h"
#include "gui/main/ReduxUIShareWidget.h"
#include "gui/main/ReduxUITabHandler.h"
#include "gui/main/RxUIFolderTypeDialog.h"
#include "gui/shell/BackgroundCommands.h"
#include "gui/shell/FSModel.h"
#include "gui/shell/GuiSettings.h"
#include "ui_ReduxUIFramework.h"

namespace nimbora {
namespace {

// Read from the settings at each drop, so a changed preference counts from the next drop on.
bool promptsForFolderType() {
    return GuiSettings::readsOne(QString::fromLatin1(NimboraConstants::kPromptFolderType));
}

// Any type other than Sync and Backup, an unknown number included, falls back to the plain
// cloudify command.
QString commandOfFolderType(int type) {
    switch (type) {
        case NimboraConstants::FolderSync:
            return QStringLiteral("-syncThis");
        case NimboraConstants::FolderBackup:
            return QStringLiteral("-backupThis");
        default:
            return QStringLiteral("-cloudifyThis");
    }
}

// The tab the next- or previous-tab command goes to, in the strip's order from top to bottom
// (Folders, Add, Send, Settings, Help), wrapping; -1 for a tab outside the cycle.
int neighbourTab(int tab, bool forward) {
    static constexpr int kCycle[] = {NimboraConstants::TabManage, NimboraConstants::TabStorage,
                                     NimboraConstants::TabShare, NimboraConstants::TabSettings,
                                     NimboraConstants::TabGetHelp};
    constexpr int count = static_cast<int>(std::size(kCycle));
    for (int i = 0; i < count; ++i) {
        // Stepping back adds count - 1 instead of subtracting 1, which keeps the remainder from
        // going negative. From Folders at position 0, back gives (0 + 4) % 5 = 4, Help; from Help,
        // forward gives (4 + 1) % 5 = 0, Folders.
        if (kCycle[i] == tab) return kCycle[(i + (forward ? 1 : count - 1)) % count];
    }
    return -1;
}

// The stack page of a tab id; -1 for an id that keeps the current page.
int pageOfTab(int tab) {
    // Two tab ids share the cloudify page, so a page cannot be turned back into a single tab id.
    // That is why the framework keeps currentTab_ itself.
    switch (tab) {
        case NimboraConstants::TabStorage:
        case NimboraConstants::TabStorageToo:
            return ReduxUIFramework::CloudifyPage;
        case NimboraConstants::TabShare:
            return ReduxUIFramework::SharePage;
        case NimboraConstants::TabManage:
            return ReduxUIFramework::FoldersPage;
        case NimboraConstants::TabSettings:
            return ReduxUIFramework::SettingsPage;
        case NimboraConstants::TabGetHelp:
            return ReduxUIFramework::HelpPage;
        default:
            return -1;
    }
}

}  // namespace

ReduxUIFramework::ReduxUIFramework(const ShellContext& context, QWidget* parent)
    : QWidget(parent), context_(context), ui_(std::make_unique<Ui::ReduxUIFramework>()) {
    ui_->setupUi(this);
    ui_->ReduxUITabs->setContext(context_);
    // The pages must exist before the lines below choose the current one and before connectPages
    // connects their signals.
    createPages();
    ui_->ReduxUITabs->setStyleSheet(
        QStringLiteral("#ReduxUITabs {background-image: url(:/reduxAssets/tabIconBG.png);}"));
    ui_->ReduxUIStackedWidget->setStyleSheet(
        QStringLiteral("#ReduxUIStackedWidget {background-image: url(:/reduxAssets/mainUIBG.png);}"));
    // The folders page first. The framework is not shown here: without a parent it would open as
    // a window of its own before the main window takes it in.
    ui_->ReduxUIStackedWidget->setCurrentWidget(foldersPage_);
    // The strip and currentTab_ are set by hand to match the page chosen above, because
    // setStackedWidget would also call show().
    ui_->ReduxUITabs->setTab(NimboraConstants::TabManage);
    currentTab_ = NimboraConstants::TabManage;
    connectPages();
    setWindowTitle(QString::fromLatin1(NimboraConstants::kProductName));
    setWindowIcon(QIcon(QString::fromLatin1(NimboraConstants::kAppIcon)));
    ui_->ReduxUIStackedWidget->setFocusPolicy(Qt::ClickFocus);
    ui_->ReduxUITabs->setFocusPolicy(Qt::StrongFocus);
    setAcceptDrops(true);
}

ReduxUIFramework::~ReduxUIFramework() {
    // The pages go while the framework is whole, so that nothing they emit on their way reaches a
    // half-destroyed receiver.
    ui_.reset();
    // Deleting a page takes it out of the stack that owns it, so the base class destructor does
    // not delete it a second time.
    delete cloudifyPage_;
    delete sharePage_;
    delete foldersPage_;
    delete settingsPage_;
    delete helpPage_;
}

void ReduxUIFramework::createPages() {
    cloudifyPage_ = new ReduxUICloudifyWidget(context_);
    sharePage_ = new ReduxUIShareWidget(context_);
    foldersPage_ = new ReduxUIFoldersWidget(context_);
    settingsPage_ = new ReduxUISettingsWidget(context_);
    helpPage_ = new ReduxUIGetHelpWidget(context_);
    // In the order of the Page indexes; the stack owns them from here on.
    QStackedWidget* const stack = ui_->ReduxUIStackedWidget;
    // setStackedWidget picks pages by number through pageOfTab. A page added out of order would
    // make a tab open the wrong page without any error.
    stack->addWidget(cloudifyPage_);
    stack->addWidget(sharePage_);
    stack->addWidget(foldersPage_);
    stack->addWidget(settingsPage_);
    stack->addWidget(helpPage_);
}

void ReduxUIFramework::connectPages() {
    // Clicks on the strip and the folders page's changeWidget both end in setStackedWidget, which
    // keeps the strip, the stack and currentTab_ in step.
    connect(ui_->ReduxUITabs, &ReduxUITabHandler::tabClicked, this, &ReduxUIFramework::setStackedWidget);

    connect(cloudifyPage_, &ReduxUICloudifyWidget::folderDropped, this, &ReduxUIFramework::onFolderDropped);
    connect(cloudifyPage_, &ReduxUICloudifyWidget::foldersDropped, this, &ReduxUIFramework::onFoldersDropped);
    connect(cloudifyPage_, &ReduxUICloudifyWidget::linkDropped, this, &ReduxUIFramework::onLinkDropped);

    connect(foldersPage_, &ReduxUIFoldersWidget::folderDropped, this, &ReduxUIFramework::onFolderDropped);
    connect(foldersPage_, &ReduxUIFoldersWidget::foldersDropped, this, &ReduxUIFramework::onFoldersDropped);
    connect(foldersPage_, &ReduxUIFoldersWidget::linkDropped, this, &ReduxUIFramework::onLinkDropped);
    connect(foldersPage_, &ReduxUIFoldersWidget::folderDoubleClicked, this,
            &ReduxUIFramework::onFolderDoubleClicked);
    connect(foldersPage_, &ReduxUIFoldersWidget::changeWidget, this, &ReduxUIFramework::setStackedWidget);
    connect(foldersPage_, &ReduxUIFoldersWidget::requestShareLinkSignal, this,
            &ReduxUIFramework::onShareLinkRequested);

    // The core emits these on the pool thread of a "-sendThis" command.
    connect(&context_.core, &CoreApi::shareLinkInitiated, this, &ReduxUIFramework::onShareLinkSignal,
            Qt::QueuedConnection);
    // The queued call runs in the framework's own thread, where widgets may be touched. The lambda
    // takes no arguments, so nothing the signal may carry is used; it just brings the send tab
    // forward.
    connect(
        &context_.core, &CoreApi::shareLinkSignal, this, [this] { onShareLinkSignal(); },
        Qt::QueuedConnection);
}

ReduxUITabHandler* ReduxUIFramework::tabHandler() const {
    return ui_->ReduxUITabs;
}

QStackedWidget* ReduxUIFramework::stackedWidget() const {
    return ui_->ReduxUIStackedWidget;
}

void ReduxUIFramework::setModel(FSModel* model) {
    if (!model) return;
    // A second model would add a second set of the connections below, and each progress report
    // would then reach the pages twice.
    if (model_) {
        logInfo(LogCategory::Gui)
            << "ReduxUIFramework::setModel: the folder model is set already; the new one is ignored";
        return;
    }
    model_ = model;
    foldersPage_->setModel(model_);
    // The folders page is the context object of the connection, so the lambda and the pointer it
    // holds are dropped when the page is destroyed.
    connect(model_, &FSModel::layoutChanged, foldersPage_, [page = foldersPage_] { page->update(); });
    connect(this, &ReduxUIFramework::progressInfo, foldersPage_, &ReduxUIFoldersWidget::onProgressInfo);
    connect(this, &ReduxUIFramework::progressInfo, cloudifyPage_,
            &ReduxUICloudifyWidget::updateGlobalProgress);
    connect(this, &ReduxUIFramework::shareProgressInfo, sharePage_,
            &ReduxUIShareWidget::updateSharingProgress);
    // The model may hold folders already, and layoutChanged reports only later changes, so the
    // first rows are built here.
    foldersPage_->update();
}

void ReduxUIFramework::switchTab(bool forward) {
    // A current tab outside the cycle gives -1, and the command then does nothing.
    const int next = neighbourTab(currentTab_, forward);
    if (next >= 0) setStackedWidget(next);
}

void ReduxUIFramework::createEmptyZededuviFolder() {
    if (foldersPage_) foldersPage_->createEmptyZededuviFolder();
}

void ReduxUIFramework::createEmptySyncFolder() {
    if (foldersPage_) foldersPage_->createEmptySyncFolder();
}

void ReduxUIFramework::createEmptyBackupFolder() {
    if (foldersPage_) foldersPage_->createEmptyBackupFolder();
}

void ReduxUIFramework::addExistingFolder() {
    if (foldersPage_) foldersPage_->addExistingFolder();
}

void ReduxUIFramework::onPasteAction() {
    if (foldersPage_) foldersPage_->onPasteAction();
}

void ReduxUIFramework::onRefreshAction() {
    if (foldersPage_) foldersPage_->onRefreshAction();
}

void ReduxUIFramework::focusSearch() {
    if (foldersPage_) foldersPage_->searchInput()->setFocus(Qt::OtherFocusReason);
}

void ReduxUIFramework::onProgressInfo(NimboraConstants::ProgressInfo info) {
    const QModelIndex row = model_ ? model_->indexOfUuid(info.uuid) : QModelIndex();
    // A folder being uploaded for a share link reports to the share page alone: it is not counted
    // on the strip and gets no progress on the folders page. Without a model or a matching folder
    // the index is invalid, and its state reads as 0.
    if (row.data(FSModel::StateRole).toInt() == FileSystemState_CloudifyingForShareLink) {
        emit shareProgressInfo(info);
        return;
    }
    switch (info.type) {
        case NimboraConstants::ProgressInfo::Started:
        case NimboraConstants::ProgressInfo::Running:
        case NimboraConstants::ProgressInfo::Paused:
            // Taking the uuid out before appending it keeps it in the list once, however many
            // reports arrive. Started, Running and Paused for one folder leave the count at 1, and
            // Done brings it to 0.
            activeFolders_.removeAll(info.uuid);
            activeFolders_.append(info.uuid);
            break;
        case NimboraConstants::ProgressInfo::Cancelled:
        case NimboraConstants::ProgressInfo::Done:
            activeFolders_.removeAll(info.uuid);
            break;
        default:
            break;
    }
    // The count is set before the report goes on, so the strip is up to date when the pages handle
    // it.
    ui_->ReduxUITabs->setNotifyCount(static_cast<int>(activeFolders_.size()));
    emit progressInfo(info);
}

void ReduxUIFramework::setStackedWidget(int tab) {
    const int page = pageOfTab(tab);
    // An id without a page leaves the current page in place, yet the strip and currentTab_ still
    // take the id.
    if (page >= 0) ui_->ReduxUIStackedWidget->setCurrentIndex(page);
    ui_->ReduxUITabs->setTab(tab);
    currentTab_ = tab;
    // Choosing a tab also shows the framework if it was hidden, so commands that end here bring it
    // into view.
    show();
}

void ReduxUIFramework::showFoldersPage() {
    setStackedWidget(NimboraConstants::TabManage);
}

void ReduxUIFramework::onShareLinkSignal() {
    setStackedWidget(NimboraConstants::TabShare);
}

void ReduxUIFramework::onShareLinkRequested() {
    // This tells the share page about the request but does not switch to it.
    sharePage_->showLinkRequested();
}

void ReduxUIFramework::onFolderDoubleClicked(const QString& uuid) {
    // The row is looked up afresh by uuid, as the folder may have left the model since its row was
    // drawn.
    const QModelIndex row = model_ ? model_->indexOfUuid(uuid) : QModelIndex();
    if (!row.isValid()) {
        // Nothing to open or mount.
        logInfo(LogCategory::Gui) << "ReduxUIFramework::onFolderDoubleClicked: no folder " << uuid;
        return;
    }
    const QString mountPoint = row.data(FSModel::MountPointRole).toString();
    // Every state except NotMounted is treated as one whose folder may be there. The directory
    // check decides, so a folder still on its way is logged and not opened.
    if (row.data(FSModel::StateRole).toInt() != FileSystemState_NotMounted) {
        // Only a folder that is there opens; a failure of the file manager is not reported.
        if (mountPoint.isEmpty() || !QFileInfo(mountPoint).isDir()) {
            logInfo(LogCategory::Gui)
                << "ReduxUIFramework::onFolderDoubleClicked: no folder at the mount point \"" << mountPoint
                << "\" of " << uuid;
            return;
        }
        // The opener is optional in the context; without one the double click ends quietly.
        if (context_.openUrl) context_.openUrl(QUrl::fromLocalFile(mountPoint));
        return;
    }
    logInfo(LogCategory::Gui) << "NimboraUI::openMountPoint will mount first";
    // A successful mount opens nothing yet. Only a failed one goes on to the message below.
    if (context_.core.mount(row.data(FSModel::UuidRole).toString()))
        return;  // opened by a later double click
    // A folder never mounted here has no mount point: the box names the folder.
    const QString folder = mountPoint.isEmpty() ? row.data(FSModel::NameRole).toString() : mountPoint;
    MessageRequest request;
    request.parent = this;
    request.icon = QMessageBox::Information;
    request.title = QString::fromLatin1(NimboraConstants::kProductName);
    request.text = tr("%1 failed to mount").arg(folder);
    request.buttons = QMessageBox::Ok;
    context_.prompts.ask(request);
}

// Without the prompt the stored type is used and onResponse is called directly, so both ways end
// in the same code.
void ReduxUIFramework::onFolderDropped(const QString& path) {
    if (!promptsForFolderType()) {
        onResponse(path, GuiSettings::readFolderType());
        return;
    }
    auto* const dialog = new RxUIFolderTypeDialog(context_.core, path, 1);
    dialog->hide();
    dialog->setWindowModality(Qt::ApplicationModal);
    dialog->show();
    dialog->raise();
    // show() returns at once even for a modal dialog, and the user's answer comes later through
    // the event loop, so connecting after it misses no answer.
    connect(dialog, &RxUIFolderTypeDialog::response, this, &ReduxUIFramework::onResponse);
}

void ReduxUIFramework::onFoldersDropped(const QList<QString>& paths) {
    if (!promptsForFolderType()) {
        showFoldersPage();
        startFolders(paths, GuiSettings::readFolderType());
        return;
    }
    // The dialog gets the number of folders instead of a path, and the path it sends back is
    // ignored below. The list is captured by value because the answer comes after this method has
    // returned.
    auto* const dialog = new RxUIFolderTypeDialog(context_.core, QString(), static_cast<int>(paths.size()));
    dialog->hide();
    // Without a parent a window-modal dialog blocks no window.
    dialog->setWindowModality(Qt::WindowModal);
    dialog->show();
    dialog->raise();
    // Each dialog starts the folders of its own drop, once: a later drop opens a dialog of its own.
    connect(
        dialog, &RxUIFolderTypeDialog::response, this,
        [this, paths](const QString&, int type) {
            showFoldersPage();
            startFolders(paths, type);
        },
        Qt::SingleShotConnection);
}

void ReduxUIFramework::onResponse(const QString& path, int type) {
    // The folders page comes up even for an empty path, which then starts no command.
    showFoldersPage();
    if (path.isEmpty()) {
        logInfo(LogCategory::Gui) << "ReduxUIFramework::onResponse: no folder to add";
        return;
    }
    startFolders({path}, type);
}

void ReduxUIFramework::startFolders(const QStringList& paths, int type) {
    const QString command = commandOfFolderType(type);
    // Each path gets a command of its own, all with the same type: two paths of type Sync start
    // -syncThis twice. An empty list starts nothing.
    for (const QString& path : paths) startBackgroundCommand(context_.commands, command, {path});
}

void ReduxUIFramework::onLinkDropped(const QString& link) {
    // A link goes to the cloudify command whatever folder type is set, and the type dialog is not
    // shown for it.
    startBackgroundCommand(context_.commands, QStringLiteral("-cloudifyThis"), {link});
    showFoldersPage();
}

void ReduxUIFramework::closeEvent(QCloseEvent* event) {
    // Closing a visible widget also hides it, so hideEvent reports false once more. Receivers of
    // isVisible have to bear the same value twice in a row.
    emit isVisible(false);
    QWidget::closeEvent(event);
}

void ReduxUIFramework::dragEnterEvent(QDragEnterEvent* event) {
    // Any drag is accepted on entering, without a look at its content.
    event->accept();
}

void ReduxUIFramework::showEvent(QShowEvent* event) {
    // Sent before the base class handles the event. Minimizing and restoring the window also bring
    // show and hide events, so the signal is not limited to calls of show() and hide().
    emit isVisible(true);
    QWidget::showEvent(event);
}

void ReduxUIFramework::hideEvent(QHideEvent* event) {
    emit isVisible(false);
    QWidget::hideEvent(event);
}

}  // namespace nimbora
