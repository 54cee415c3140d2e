/*
 * Turns clicks, hovering and drops on one picture widget into signals. One label carries the idle
 * or hover picture and a second one the active picture; setActive chooses which of the two is
 * visible. dropEvent asks classifyDrop what the data is, then emits a link itself or hands over to
 * dropUrls or dropShellItems, which need the context from setContext for the refusal prompt and
 * for the core. Each handler that starts an interaction checks dropEnabled_ first.
 */
#include "gui/main/RxUIDropArea.h"

#include <QDragEnterEvent>
#include <QDragLeaveEvent>
#include <QDropEvent>
#include <QEnterEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QStyle>
#include <QUrl>

#include "gui/bridge/GuiLog.h"
#include "gui/main/DropContent.h"
#include "gui/main/UrlPaths.h"
#include "gui/shell/ShellParts.h"
#include "gui/shell/StyledBackground.h"
#include "gui/shell/UserPrompts.h"
#include "ui_RxUIDropArea.h"

namespace nimbora {
namespace {

// The format in which the shell offers items that have no URL: its list of item identifiers.
constexpr char kShellItemList[] = "application/x-qt-windows-mime;value=\"Shell IDList Array\"";

// The region (both ends inclusive) in which a click opens the folder chooser: the dashed frame of
// the pictures.
constexpr int kClickLeft = 83;
constexpr int kClickRight = 335;
constexpr int kClickTop = 43;
constexpr int kClickBottom = 227;

// The picture names of the area types 0, 1 and 2, by picture kind.
struct AreaPictures {
    const char* idle;
    const char* hover;
    const char* active;
};
// Indexed by area type, so the order of the rows matters: type 1 must find the syncAreaBG pictures
// in the second row. showPicture's range check matches these three rows and has to change with
// them.
constexpr AreaPictures kAreaPictures[] = {
    {"dropAreaBG.png", "dropAreaBGHover.png", "dropAreaBGActive.png"},
    {"syncAreaBG.png", "syncAreaBGHover.png", "syncAreaBGActive.png"},
    {"shareAreaBG.png", "shareAreaBGHover.png", "shareAreaBGActive.png"},
};

// For "syncAreaBG.png" this gives "background-image: url(:/reduxAssets/syncAreaBG.png);", a path
// into the compiled-in resources.
QString pictureStyle(const char* picture) {
    return QStringLiteral("background-image: url(:/reduxAssets/%1);").arg(QLatin1String(picture));
}

}  // namespace

RxUIDropArea::RxUIDropArea(QWidget* parent) : QWidget(parent), ui_(std::make_unique<Ui::RxUIDropArea>()) {
    ui_->setupUi(this);
    setAcceptDrops(true);
    // Type 0's pictures match the initial areaType_, so the area is complete even if setAreaType
    // is never called.
    ui_->bgCloudiconLabel->setStyleSheet(pictureStyle(kAreaPictures[0].idle));
    ui_->bgCloudiconActiveLabel->setStyleSheet(pictureStyle(kAreaPictures[0].active));
    ui_->bgCloudiconActiveLabel->hide();
}

RxUIDropArea::~RxUIDropArea() = default;

void RxUIDropArea::setContext(const ShellContext& context) {
    context_ = &context;
}

void RxUIDropArea::setAreaType(int type) {
    areaType_ = type;
    // Idle and Hover share a label, so loading Idle also ends a hover look; Active has a label of
    // its own and must be loaded separately.
    showPicture(Picture::Idle);
    showPicture(Picture::Active);
}

void RxUIDropArea::setActive(bool active) {
    // The idle picture is reloaded before its label reappears, or a hover picture left from the
    // drop could come back with it.
    if (!active) setAreaType(areaType_);
    ui_->bgCloudiconLabel->setVisible(!active);
    ui_->bgCloudiconActiveLabel->setVisible(active);
}

void RxUIDropArea::setDropEnabled(bool enabled) {
    // Qt itself stops the drag events here, but clicks and hovering do not depend on that setting,
    // so their handlers need the flag as well.
    setAcceptDrops(enabled);
    dropEnabled_ = enabled;
}

void RxUIDropArea::showPicture(Picture picture) {
    // Keeps the table index in range; for an unknown type both labels stay as they are.
    if (areaType_ < 0 || areaType_ > 2) return;
    const AreaPictures& pictures = kAreaPictures[areaType_];
    switch (picture) {
        case Picture::Idle:
            ui_->bgCloudiconLabel->setStyleSheet(pictureStyle(pictures.idle));
            break;
        case Picture::Hover:
            ui_->bgCloudiconLabel->setStyleSheet(pictureStyle(pictures.hover));
            break;
        case Picture::Active:
            ui_->bgCloudiconActiveLabel->setStyleSheet(pictureStyle(pictures.active));
            break;
    }
}

void RxUIDropArea::mouseReleaseEvent(QMouseEvent* event) {
    if (!dropEnabled_) {
        event->ignore();
        return;
    }
    const QPoint at = event->position().toPoint();
    // Both limits are hits: x = 83 and x = 335 count, 82 and 336 do not. The rect() test matters
    // when the widget is smaller than the region: at a width of 300, a release at x = 320 is no
    // click.
    if (at.x() >= kClickLeft && at.x() <= kClickRight && at.y() >= kClickTop && at.y() <= kClickBottom &&
        rect().contains(at)) {
        emit singleClickSignal();
    }
}

void RxUIDropArea::enterEvent(QEnterEvent* event) {
    if (!dropEnabled_) {
        event->ignore();
        return;
    }
    emit hoverSignal();
    showPicture(Picture::Hover);
}

void RxUIDropArea::leaveEvent(QEvent*) {
    // Not gated by dropEnabled_, so a hover picture shown before the area was disabled still goes
    // away.
    emit unhoverSignal();
    showPicture(Picture::Idle);
}

void RxUIDropArea::paintEvent(QPaintEvent*) {
    // Paints a style sheet that the embedding page sets on the area itself.
    paintStyledBackground(*this);
}

void RxUIDropArea::dragEnterEvent(QDragEnterEvent* event) {
    if (!dropEnabled_) {
        event->ignore();
        return;
    }
    // Whatever the drag carries: it is only examined at the drop.
    showPicture(Picture::Hover);
    // Without an accepted enter event Qt would not deliver the drop to this widget.
    event->acceptProposedAction();
}

void RxUIDropArea::dragLeaveEvent(QDragLeaveEvent*) {
    showPicture(Picture::Idle);
}

void RxUIDropArea::dropEvent(QDropEvent* event) {
    if (!dropEnabled_) {
        event->ignore();
        return;
    }
    const QMimeData* data = event->mimeData();
    switch (classifyDrop(*data)) {
        case DropContent::WebLink:
        case DropContent::Html:
            event->acceptProposedAction();
            emit linkDropped(data->text());
            break;
        case DropContent::Urls:
            event->acceptProposedAction();
            dropUrls(*data);
            break;
        case DropContent::OtherText:
            event->acceptProposedAction();
            break;
        case DropContent::Nothing:
            if (data->hasFormat(QLatin1String(kShellItemList))) dropShellItems(*data);
            break;
    }
    // The drag left the hover picture; area type 0 keeps it until the pointer leaves.
    if (areaType_ == 1 || areaType_ == 2) showPicture(Picture::Idle);
}

void RxUIDropArea::dropUrls(const QMimeData& data) {
    const QList<QUrl> urls = data.urls();
    if (urls.size() == 1) {
        const QString path = localPathOfUrl(urls.first());
        // A URL without a local path ends the drop silently.
        if (path.isEmpty()) return;
        if (areaType_ == 2) {
            emit shareFolderDropped(path);
        } else {
            emit folderDropped(path);
        }
        return;
    }
    // Any number of URLs other than one gets here; outside sharing they are reported together in
    // one signal.
    if (areaType_ != 2) {
        emit foldersDropped(localPathsOfUrls(urls));
        return;
    }
    if (context_ == nullptr) {
        logWarning(LogCategory::Gui)
            << "RxUIDropArea: several folders dropped for sharing before the area was set up";
        return;
    }
    MessageRequest refusal;
    refusal.icon = QMessageBox::Information;
    refusal.text = QStringLiteral("You cannot send multiple folders simultaneously!");
    refusal.informativeText = QStringLiteral("Please send each folder one by one.");
    refusal.buttons = QMessageBox::Ok;
    refusal.defaultButton = QMessageBox::Ok;
    context_->prompts.ask(refusal);
}

void RxUIDropArea::dropShellItems(const QMimeData& data) {
    if (context_ == nullptr) {
        logWarning(LogCategory::Gui) << "RxUIDropArea: shell items dropped before the area was set up";
        return;
    }
    // The core turns the raw identifier list into a single path; an empty answer emits nothing.
    const QString path = context_->core.resolveDroppedPath(data.data(QLatin1String(kShellItemList)));
    if (!path.isEmpty()) emit folderDropped(path);
}

}  // namespace nimbora
