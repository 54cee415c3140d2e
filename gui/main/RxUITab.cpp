/*
 * Draws one tab and turns drops on it into background commands. A drop passes dropEvent(), which
 * emits folderDropped() for each local path; the tab's own slot onFolderDropped() then shares the
 * path or settles its folder type, from the settings or by a dialog. Both ways of settling the
 * type end in onResponse(), which picks the command. The tab id set by setIconForTab() decides the
 * icon as well as what a drop does, and setContext() must have been called before drops can start
 * a command.
 */
#include "gui/main/RxUITab.h"

#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>

#include "gui/bridge/GuiLog.h"
#include "gui/main/RxUIFolderTypeDialog.h"
#include "gui/main/UrlPaths.h"
#include "gui/shell/BackgroundCommands.h"
#include "gui/shell/GuiSettings.h"
#include "gui/shell/ShellParts.h"
#include "gui/shell/StyledBackground.h"
#include "ui_RxUITab.h"

namespace nimbora {
namespace {

constexpr char kNotifyStyle[] =
    "color: rgb(70, 83, 68); background: rgb(189, 203, 180); border: 1px gray; border-radius: 4px";
constexpr char kBackgroundStyle[] = "background-image: url(:/reduxAssets/tabIconBG.png);";
constexpr char kSelectedBackgroundStyle[] = "background-image: url(:/reduxAssets/tabIconBG_Selected.png);";

struct TabPictures {
    const char* plain;
    const char* selected;
};

// The icons of the tab ids 0 to 5, in id order.
constexpr TabPictures kTabPictures[] = {
    {"tabIconAdd.png", "tabIconAdd_Selected.png"},
    {"tabIconAddSync.png", "tabIconAddSync_Selected.png"},
    {"tabIconSend.png", "tabIconSend_Active.png"},
    {"tabIconFolders.png", "tabIconFolders_Active.png"},
    {"tabIconSettings.png", "tabIconSettings_Selected.png"},
    {"tabIconHelp.png", "tabIconHelp_Selected.png"},
};

}  // namespace

RxUITab::RxUITab(QWidget* parent) : QWidget(parent), ui_(new Ui::RxUITab) {
    ui_->setupUi(this);
    ui_->notifyLabel->setStyleSheet(QString::fromLatin1(kNotifyStyle));
    ui_->notifyLabel->hide();
    // Puts the bubble above its sibling widgets, so the icon cannot cover it; the stacking order
    // holds while it is hidden.
    ui_->notifyLabel->raise();
    setStyleSheet(QString::fromLatin1(kBackgroundStyle));
    setAcceptDrops(true);
    connect(this, &RxUITab::folderDropped, this, &RxUITab::onFolderDropped);
}

RxUITab::~RxUITab() {
    // This frees only the struct of pointers; the widgets are children of the tab and go with it.
    delete ui_;
}

void RxUITab::setContext(const ShellContext& context) {
    // Only the address is kept, so later changes to the context are seen here.
    context_ = &context;
}

void RxUITab::setIconForTab(int tabId, bool selected) {
    tabId_ = tabId;
    // The initial id of -1 fails this test, so a tab without an id keeps its picture.
    if (tabId >= 0 && tabId < static_cast<int>(std::size(kTabPictures))) {
        const TabPictures& pictures = kTabPictures[tabId];
        // Id 2 gives tabIconSend_Active.png when selected and tabIconSend.png otherwise.
        ui_->pixLabel->setStyleSheet(QStringLiteral("background-image: url(:/reduxAssets/%1);")
                                         .arg(QLatin1String(selected ? pictures.selected : pictures.plain)));
    }
    update();
}

void RxUITab::setBackgroundState(int state) {
    // Each value other than kStateSelected counts as not selected.
    const bool selected = state == kStateSelected;
    setStyleSheet(QString::fromLatin1(selected ? kSelectedBackgroundStyle : kBackgroundStyle));
    setIconForTab(tabId_, selected);
}

void RxUITab::setNotifyCount(int count) {
    if (count <= 0) {
        ui_->notifyLabel->hide();
    } else {
        ui_->notifyLabel->setText(QString::number(count));
        ui_->notifyLabel->show();
    }
    update();
}

bool RxUITab::takesDrops() const {
    // Tabs with other ids pass here; onFolderDropped() decides by id what becomes of the path.
    return tabId_ != NimboraConstants::TabSettings && tabId_ != NimboraConstants::TabGetHelp;
}

void RxUITab::mousePressEvent(QMouseEvent* event) {
    Q_UNUSED(event);
    emit clicked();
}

void RxUITab::paintEvent(QPaintEvent* /*event*/) {
    paintStyledBackground(*this);
}

void RxUITab::dragEnterEvent(QDragEnterEvent* event) {
    const QMimeData* data = event->mimeData();
    // A drag with only text or HTML also opens the page, but dropEvent() acts on URLs alone.
    if (!takesDrops() || data == nullptr || !(data->hasUrls() || data->hasText() || data->hasHtml())) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    // The tab's page opens while the user drags over the tab.
    emit clicked();
}

void RxUITab::dragLeaveEvent(QDragLeaveEvent* event) {
    Q_UNUSED(event);
}

void RxUITab::dropEvent(QDropEvent* event) {
    const QMimeData* data = event->mimeData();
    if (!takesDrops() || data == nullptr || !data->hasUrls()) return;
    event->acceptProposedAction();
    // The slot runs inside the emit and returns without waiting for an answer. Three folders
    // dropped while the prompt is on therefore open three dialogs, each with its own path.
    for (const QString& path : localPathsOfUrls(data->urls())) emit folderDropped(path, tabId_);
    emit clicked();
}

void RxUITab::onFolderDropped(QString path, int tabId) {
    if (tabId != NimboraConstants::TabStorage && tabId != NimboraConstants::TabManage &&
        tabId != NimboraConstants::TabShare)
        return;
    if (context_ == nullptr) {
        logWarning(LogCategory::Gui) << "RxUITab: a drop on tab " << tabId
                                     << " before the program was set is ignored";
        return;
    }
    if (tabId == NimboraConstants::TabShare) {
        // absolutePath() only works on the text of the path, so it serves a dropped file as well
        // as a folder.
        startBackgroundCommand(context_->commands, QStringLiteral("-sendThis"), {QDir(path).absolutePath()});
        return;
    }
    if (GuiSettings::readsOne(QString::fromLatin1(NimboraConstants::kPromptFolderType))) {
        askFolderType(path);
        return;
    }
    // Without the prompt the stored type takes the same way as an answer from the dialog.
    onResponse(path, GuiSettings::readFolderType());
}

void RxUITab::askFolderType(const QString& path) {
    // Created without a parent and not kept here, since the dialog deletes itself when it closes.
    auto* dialog = new RxUIFolderTypeDialog(context_->core, path, 1);
    dialog->hide();
    // Qt applies a change of modality only to a hidden window, so this has to come before show().
    dialog->setWindowModality(Qt::ApplicationModal);
    dialog->show();
    dialog->raise();
    // Connecting after show() loses no answer: show() does not block, and the user's click is
    // handled only once control is back in the event loop.
    connect(dialog, &RxUIFolderTypeDialog::response, this, &RxUITab::onResponse);
}

void RxUITab::onResponse(QString path, int folderType) {
    if (context_ == nullptr) {
        logWarning(LogCategory::Gui) << "RxUITab: a folder type chosen before the program was set is ignored";
        return;
    }
    QString command;
    switch (folderType) {
        case NimboraConstants::FolderSync:
            command = QStringLiteral("-syncThis");
            break;
        case NimboraConstants::FolderBackup:
            command = QStringLiteral("-backupThis");
            break;
        // Takes FolderZededuvi and also a number that matches none of the types, so each answer
        // starts exactly one command.
        default:
            command = QStringLiteral("-cloudifyThis");
            break;
    }
    startBackgroundCommand(context_->commands, command, {path});
}

}  // namespace nimbora
