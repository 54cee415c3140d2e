/*
 * Shows one folder and turns mouse input into signals. setShareState stores the menu state and
 * gets the icon and name colour from lookOf, while progress messages are merged into progress_,
 * which showProgress copies to the widgets. A row is reused for one folder after another, so the
 * costlier updates are skipped when nothing differs, and the caller has to set name, uuid,
 * ownership, state and progress anew for each folder. The context menu is built at the right click
 * from the state stored last.
 */
#include "gui/main/RxUIFolder.h"

#include <QAction>
#include <QCoreApplication>
#include <QEnterEvent>
#include <QEvent>
#include <QFontMetrics>
#include <QIcon>
#include <QMenu>
#include <QMouseEvent>
#include <QStyle>
#include <QWheelEvent>
#include <algorithm>

#include "gui/shell/StyledBackground.h"
#include "ui_RxUIFolder.h"

namespace nimbora {
namespace {

// The folder types and states the icon tables tell apart. State 7 never comes from the core; the
// tables keep it as the active look of Sync and Backup folders and the inactive one of the others.
constexpr int kStateStoppedOrPaused = 7;

constexpr char kRowTransparent[] = "#RxUIFolder {background: transparent;}";
constexpr char kRowSelected[] = "#RxUIFolder {background: rgb(215, 231, 245);}";
constexpr char kRowHoverSelected[] = "#RxUIFolder {background: rgb(225, 230, 240);}";
constexpr char kRowHover[] = "#RxUIFolder {background: rgb(240, 244, 254);}";
constexpr char kTransparent[] = "background: transparent;";
constexpr char kButtonTransparent[] = "background:transparent;";
constexpr char kDescStyle[] = "color: gray; background: transparent;";
constexpr char kNameDark[] = "color: rgb(25,25,25); background: transparent;";
constexpr char kNameGrey[] = "color: rgb(125,125,125); background: transparent;";
// The colours of a folder of a type without icons of its own.
constexpr char kOtherDark[] = "color: rgb(25,25,25);";
constexpr char kOtherGrey[] = "color: rgb(125,125,125);";

constexpr char kPausePicture[] = ":/icons/pause.png";
constexpr char kPlayPicture[] = ":/icons/play.png";

// The room the elided name leaves free at the label's right end.
constexpr int kNameRightRoom = 10;

// Both pointers refer to string literals, so a Look can be returned and copied without any
// ownership.
struct Look {
    const char* picture;  // under ":/reduxAssets/"
    const char* nameStyle;
};

// The icon and the name's colour of a Zededuvi folder: active, cloudifying or inactive.
Look zededuviLook(bool own, int state) {
    if (state == FileSystemState_Mounted) return {own ? "ic_inf.png" : "ic_share_active.png", kNameDark};
    if (state == FileSystemState_CloudifyingZededuvi) {
        return {own ? "ic_inf_progress.png" : "ic_share_cloud.png", kNameGrey};
    }
    // Every remaining state ends here, 7 included: a shared folder in state 7 gets
    // ic_share_inactive.png and a grey name.
    return {own ? "ic_inf_inactive.png" : "ic_share_inactive.png", kNameGrey};
}

// The icon and the name's colour of a Sync (`sync`) or Backup folder.
Look syncOrBackupLook(bool own, int state, bool sync) {
    const bool active = state == FileSystemState_Mounted || state == kStateStoppedOrPaused;
    // Either cloudifying state gives the busy look: an own Backup folder in the second one gets
    // ic_backup_progress.png and a grey name.
    const bool busy =
        state == FileSystemState_CloudifyingZededuvi || state == FileSystemState_CloudifyingSyncOrBackup;
    if (own) {
        if (active) return {sync ? "ic_sync.png" : "ic_backup.png", kNameDark};
        if (busy) return {sync ? "ic_sync_progress.png" : "ic_backup_progress.png", kNameGrey};
        return {sync ? "ic_sync_inactive.png" : "ic_backup_inactive.png", kNameGrey};
    }
    if (active) return {sync ? "ic_sync_share_active.png" : "ic_backup_share_active.png", kNameDark};
    if (busy) return {sync ? "ic_sync_share_cloud.png" : "ic_backup_share_cloud.png", kNameGrey};
    // Inactive shared folders have no picture per type; Sync and Backup use the same one as
    // zededuviLook.
    return {"ic_share_inactive.png", kNameGrey};
}

Look lookOf(bool own, int state, int type) {
    switch (type) {
        case NimboraConstants::FolderZededuvi:
            return zededuviLook(own, state);
        case NimboraConstants::FolderSync:
            return syncOrBackupLook(own, state, true);
        case NimboraConstants::FolderBackup:
            return syncOrBackupLook(own, state, false);
        default:
            // Ownership plays no part for other types, and every state but Mounted looks inactive.
            return state == FileSystemState_Mounted ? Look{"ic_inf.png", kOtherDark}
                                                    : Look{"ic_inf_inactive.png", kOtherGrey};
    }
}

// Looks the text up under the shared context; tr() would search under this class's name and miss
// translations filed there.
QString menuText(const char* text) {
    return QCoreApplication::translate(NimboraConstants::kTranslationContext, text);
}

// A style sheet set only when it differs: every new sheet re-polishes the widget and its children.
void setSheet(QWidget* widget, const char* style) {
    const QString sheet = QString::fromLatin1(style);
    if (widget->styleSheet() != sheet) widget->setStyleSheet(sheet);
}

}  // namespace

RxUIFolder::RxUIFolder(QWidget* parent) : QWidget(parent), form_(std::make_unique<Ui::RxUIFolder>()) {
    form_->setupUi(this);
    // With QLabel's automatic format, a name that resembles rich text would be rendered as such
    // instead of being shown literally.
    form_->folderNameLabel->setTextFormat(Qt::PlainText);
    form_->folderDescLabel->setTextFormat(Qt::PlainText);
    // The label is resized by the layout, not by this class; the filter is how the row learns of
    // it and elides the name again.
    form_->folderNameLabel->installEventFilter(this);

    // pausePicture_ is still -1, so this first call loads the pause button's icon whatever
    // progress_ holds.
    showProgress();
    connect(form_->cancelButton, &QPushButton::clicked, this, &RxUIFolder::cloudfiyCancel);
    connect(form_->pauseButton, &QPushButton::clicked, this, &RxUIFolder::cloudifyPause);

    setSheet(this, kRowTransparent);
    setSheet(form_->folderDescLabel, kDescStyle);
    setSheet(form_->pauseButton, kButtonTransparent);
    setSheet(form_->cancelButton, kButtonTransparent);
    setSheet(form_->folderIconLabel, kTransparent);
    setSheet(form_->folderNameLabel, kTransparent);
    createContextMenu();
}

RxUIFolder::~RxUIFolder() = default;

void RxUIFolder::createContextMenu() {
    // Connects each action straight to a signal of the row, so choosing an entry only reports it.
    // The row is the parent of the actions, not the menu, so they survive when buildMenu replaces
    // the menu, and one action can serve several menus.
    const auto action = [this](const char* text, void (RxUIFolder::*signal)()) {
        auto* const created = new QAction(menuText(text), this);
        connect(created, &QAction::triggered, this, signal);
        return created;
    };
    activateAction_ = action(NimboraConstants::kMenuActivate, &RxUIFolder::activateSignal);
    deactivateAction_ = action(NimboraConstants::kMenuDeactivate, &RxUIFolder::deactivateSignal);
    openAction_ = action(NimboraConstants::kMenuOpenInExplorer, &RxUIFolder::folderDblClicked);
    sendAction_ = action(NimboraConstants::kMenuSendThis, &RxUIFolder::shareThisSignal);
    infoAction_ = action(NimboraConstants::kMenuFolderInfo, &RxUIFolder::folderInfoSignal);
    removeAction_ = action(NimboraConstants::kMenuRemove, &RxUIFolder::uncloudifySignal);
    cancelAction_ = action(NimboraConstants::kMenuCancel, &RxUIFolder::cloudfiyCancel);
    changePathAction_ = action(NimboraConstants::kMenuChangeFolderPath, &RxUIFolder::changeMountPointSignal);
}

void RxUIFolder::setName(const QString& name) {
    fullName_ = name;
    resizeName();
}

void RxUIFolder::resizeName() {
    QLabel* const label = form_->folderNameLabel;
    // A label 100 pixels wide elides to 90; under 10 pixels the width stops at 0 instead of going
    // negative. The text is always cut from fullName_, not from the label, so a wider label gets
    // its letters back.
    const int width = std::max(0, label->width() - kNameRightRoom);
    label->setText(QFontMetrics(label->font()).elidedText(fullName_, Qt::ElideRight, width));
}

void RxUIFolder::setDescription(const QString& text) {
    form_->folderDescLabel->setText(text);
}

void RxUIFolder::setUuid(const QString& uuid) {
    // A menu open for the folder shown before must not act on the one shown now.
    if (uuid != uuid_ && menu_) menu_->close();
    uuid_ = uuid;
}

void RxUIFolder::setOwnFolder(bool own) {
    ownFolder_ = own;
}

void RxUIFolder::setShareState(CoreInterface::FileSystemState state, int type) {
    menuState_ = state;
    // ownFolder_ is read only here, so a later setOwnFolder changes no icon until the next
    // setShareState.
    const Look look = lookOf(ownFolder_, state, type);
    setIcon(QStringLiteral(":/reduxAssets/") + QString::fromLatin1(look.picture));
    setSheet(form_->folderNameLabel, look.nameStyle);
}

void RxUIFolder::setIcon(const QString& picture) {
    // The path stands for the loaded picture: the same path means no second load while the list
    // scrolls.
    if (picture == iconPicture_) return;
    iconPicture_ = picture;
    icon_ = QPixmap(picture);
    form_->folderIconLabel->setPixmap(icon_);
}

void RxUIFolder::setSelectedStyle(bool selected) {
    selected_ = selected;
    // Overwrites a hover background as well, so a row selected under the pointer shows the plain
    // selected colour until setHoverStyle(true) runs again.
    setSheet(this, selected ? kRowSelected : kRowTransparent);
}

void RxUIFolder::setHoverStyle(bool hovering) {
    if (hovering) {
        setSheet(this, selected_ ? kRowHoverSelected : kRowHover);
    } else {
        setSheet(this, selected_ ? kRowSelected : kRowTransparent);
    }
}

void RxUIFolder::onProgressInfo(NimboraConstants::ProgressInfo info) {
    // Merged into the kept state rather than drawn directly, so that progress() can hand out the
    // whole state and setProgress can put it back on a row.
    progress_.apply(info);
    showProgress();
}

void RxUIFolder::setProgress(const FolderRowProgress& progress) {
    progress_ = progress;
    showProgress();
}

void RxUIFolder::showProgress() {
    // Only what differs is set: a row widget shows one folder after another as the list scrolls.
    QProgressBar* const bar = form_->progressBar;
    // The range goes first because QProgressBar ignores a value outside it: moving from 40 of 50
    // to 80 of 100, the 80 would be lost while the maximum was still 50.
    if (bar->maximum() != progress_.maximum) bar->setRange(0, progress_.maximum);
    if (bar->value() != progress_.value) bar->setValue(progress_.value);
    if (bar->format() != progress_.format) bar->setFormat(progress_.format);
    bar->setVisible(progress_.shown);
    // QIcon has no comparison, so the number of the picture in place is remembered instead: 1,
    // play, while paused and 0, pause, otherwise.
    const int picture = progress_.paused ? 1 : 0;
    if (pausePicture_ != picture) {
        form_->pauseButton->setIcon(
            QIcon(QString::fromLatin1(progress_.paused ? kPlayPicture : kPausePicture)));
        pausePicture_ = picture;
    }
    form_->pauseButton->setVisible(progress_.shown);
    form_->cancelButton->setVisible(progress_.shown);
    form_->folderDescLabel->setVisible(progress_.descriptionShown);
}

QMenu* RxUIFolder::lastMenu() const {
    return menu_;
}

QMenu* RxUIFolder::buildMenu() {
    // Deferred because the old menu may still be handling an event. menu_ moves on to the new menu
    // at once, so lastMenu() no longer returns the old one.
    if (menu_) menu_->deleteLater();
    menu_ = new QMenu(this);
    switch (menuState_) {
        case FileSystemState_CloudifyingZededuvi:
            menu_->addAction(cancelAction_);
            break;
        case FileSystemState_Mounted:
            menu_->addActions({openAction_, changePathAction_});
            menu_->addSeparator();
            menu_->addActions({sendAction_, infoAction_, deactivateAction_});
            menu_->addSeparator();
            menu_->addAction(removeAction_);
            break;
        case FileSystemState_NotMounted:
            menu_->addAction(activateAction_);
            menu_->addSeparator();
            menu_->addActions({sendAction_, changePathAction_});
            menu_->addSeparator();
            menu_->addAction(removeAction_);
            break;
        default:
            // Other states, such as FileSystemState_CloudifyingSyncOrBackup, offer removal alone.
            // QMenu by default does not show a separator at the top.
            menu_->addSeparator();
            menu_->addAction(removeAction_);
            break;
    }
    return menu_;
}

void RxUIFolder::mousePressEvent(QMouseEvent* event) {
    // The page sees the press too.
    event->ignore();
    QWidget::mousePressEvent(event);
}

void RxUIFolder::mouseReleaseEvent(QMouseEvent* event) {
    // A receiver of folderClicked may delete this row; the QPointer then turns null and the
    // handler leaves before touching a member.
    const QPointer<RxUIFolder> alive(this);
    emit folderClicked();
    if (!alive) return;
    // Opened after folderClicked, so the page can react to the click first. popup() returns at
    // once, and the chosen entry arrives later through its action's signal.
    if (event->button() == Qt::RightButton) buildMenu()->popup(event->globalPosition().toPoint());
    QWidget::mouseReleaseEvent(event);
}

void RxUIFolder::mouseDoubleClickEvent(QMouseEvent* event) {
    event->ignore();
    if (event->button() == Qt::RightButton) return;
    // In the cloudifying states a double click opens nothing, yet the row still loses its selected
    // look below.
    if (menuState_ == FileSystemState_NotMounted || menuState_ == FileSystemState_Mounted ||
        menuState_ == kStateStoppedOrPaused) {
        const QPointer<RxUIFolder> alive(this);
        emit folderDblClicked();
        if (!alive) return;
    }
    setSelectedStyle(false);
}

void RxUIFolder::wheelEvent(QWheelEvent* event) {
    // The list behind the row scrolls.
    event->ignore();
    // Scrolling moves the list under a resting pointer, so the hover look goes now instead of
    // waiting for a leave event.
    setHoverStyle(false);
    form_->progressBar->setTextVisible(false);
}

void RxUIFolder::enterEvent(QEnterEvent* event) {
    // The bar's text is a hover detail: entering the row shows it, leaving it or turning the wheel
    // hides it.
    form_->progressBar->setTextVisible(true);
    setHoverStyle(true);
    QWidget::enterEvent(event);
}

void RxUIFolder::leaveEvent(QEvent* event) {
    form_->progressBar->setTextVisible(false);
    setSheet(this, selected_ ? kRowSelected : kRowTransparent);
    QWidget::leaveEvent(event);
}

void RxUIFolder::paintEvent(QPaintEvent* /*event*/) {
    // A plain QWidget subclass draws no style sheet background of its own.
    paintStyledBackground(*this);
}

bool RxUIFolder::eventFilter(QObject* watched, QEvent* event) {
    // The name label's width changes with the row and with the progress widgets shown beside it.
    if (watched == form_->folderNameLabel && event->type() == QEvent::Resize) resizeName();
    // The filter only watches: the event is passed on, so the label still handles its own resize.
    return QWidget::eventFilter(watched, event);
}

}  // namespace nimbora
