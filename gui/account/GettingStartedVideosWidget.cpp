#include "gui/account/GettingStartedVideosWidget.h"

#include <QEasingCurve>
#include <QPropertyAnimation>

#include "gui/account/GettingStartedSingleVideo.h"
#include "gui/bridge/GuiLog.h"
#include "gui/shell/NimboraConstants.h"
#include "gui/shell/ShellParts.h"
#include "ui_GettingStartedVideosWidget.h"

namespace nimbora {
namespace {

constexpr QSize kLargeTile{190, 100};
constexpr QSize kSmallTile{104, 60};
// How far the tiles' frame moves per step: the distance between two places of the large tile.
constexpr int kStep = 124;
// The frame's left edge with the first tile selected: its large tile's centre (175 + 95) is the
// centre of the 540 px wide carousel.
constexpr int kFrameLeftAtFirstTile = 175;

// The tiles' places inside the frame by the selected tile: left edge and top of each tile.
struct TilePlace {
    int x;
    int y;
};
constexpr TilePlace kPlaces[4][4] = {
    {{0, 0}, {210, 20}, {334, 20}, {458, 20}},
    {{0, 20}, {124, 0}, {334, 20}, {458, 20}},
    {{0, 20}, {124, 20}, {248, 0}, {458, 20}},
    {{0, 20}, {124, 20}, {248, 20}, {372, 0}},
};

constexpr NimboraConstants::WebPage kVideoPages[4] = {
    NimboraConstants::kStorageVideo,
    NimboraConstants::kSyncVideo,
    NimboraConstants::kBackupVideo,
    NimboraConstants::kSendVideo,
};

}  // namespace

GettingStartedVideosWidget::GettingStartedVideosWidget(QWidget* parent)
    : QWidget(parent), ui_(std::make_unique<Ui::GettingStartedVideosWidget>()) {
    ui_->setupUi(this);
    tiles_ = {ui_->square_A, ui_->square_B, ui_->square_C, ui_->square_D};
    for (int type = 0; type < static_cast<int>(tiles_.size()); ++type)
        tiles_[size_t(type)]->setVideoType(type);
    ui_->square_A->setActive(true);
    for (GettingStartedSingleVideo* tile : tiles_) {
        connect(tile, &GettingStartedSingleVideo::singleClicked, this,
                &GettingStartedVideosWidget::onVideoSingleClicked);
        connect(tile, &GettingStartedSingleVideo::hoverSignal, this,
                &GettingStartedVideosWidget::videoHoverSignal);
        connect(tile, &GettingStartedSingleVideo::unhoverSignal, this,
                &GettingStartedVideosWidget::videoUnhoverSignal);
    }
    connect(&lockTimer_, &QTimer::timeout, this, &GettingStartedVideosWidget::unlockTimer);
}

GettingStartedVideosWidget::~GettingStartedVideosWidget() = default;

void GettingStartedVideosWidget::setContext(const ShellContext& context) {
    context_ = &context;
}

void GettingStartedVideosWidget::onLeftButton() {
    move(-1);
}

void GettingStartedVideosWidget::onRightButton() {
    move(+1);
}

void GettingStartedVideosWidget::move(int step) {
    if (locked_) return;
    lockTimer_.start(kMoveMs);
    locked_ = true;
    const int next = currentIndex_ + step;
    if (next < 0 || next >= static_cast<int>(tiles_.size())) return;
    currentIndex_ = next;
    logInfo(LogCategory::Gui) << "Current Tutorial Set To: " << currentIndex_;
    layoutTiles();
    // The frame's place follows from the index, so that a move that has not quite ended when the
    // next begins leaves no offset behind.
    const QRect frame = ui_->videosFrame->geometry();
    animateGeometry(ui_->videosFrame,
                    QRect(QPoint(kFrameLeftAtFirstTile - kStep * currentIndex_, frame.y()), frame.size()));
    stopPreviews();
}

void GettingStartedVideosWidget::layoutTiles() {
    if (currentIndex_ < 0 || currentIndex_ >= static_cast<int>(tiles_.size())) return;
    for (size_t i = 0; i < tiles_.size(); ++i) {
        const TilePlace place = kPlaces[currentIndex_][i];
        animateTo(tiles_[i], place.x, place.y, static_cast<int>(i) == currentIndex_);
    }
}

void GettingStartedVideosWidget::animateTo(GettingStartedSingleVideo* tile, int x, int y, bool active) {
    tile->setActive(active);
    animateGeometry(tile, QRect(QPoint(x, y), active ? kLargeTile : kSmallTile));
}

void GettingStartedVideosWidget::animateGeometry(QWidget* widget, const QRect& target) {
    // One move per widget: a running one ends where it is.
    for (QPropertyAnimation* running : widget->findChildren<QPropertyAnimation*>(Qt::FindDirectChildrenOnly))
        running->stop();
    auto* animation = new QPropertyAnimation(widget, "geometry", widget);
    animation->setDuration(kMoveMs);
    animation->setEasingCurve(QEasingCurve::InOutQuad);
    animation->setStartValue(widget->geometry());
    animation->setEndValue(target);
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

void GettingStartedVideosWidget::stopPreviews() {
    for (GettingStartedSingleVideo* tile : tiles_) tile->stopPreview();
}

void GettingStartedVideosWidget::unlockTimer() {
    lockTimer_.stop();
    locked_ = false;
}

void GettingStartedVideosWidget::onVideoSingleClicked(int videoType) {
    if (videoType < currentIndex_) {
        onLeftButton();
    } else if (videoType > currentIndex_) {
        onRightButton();
    } else {
        if (locked_) return;
        if (context_ && context_->openUrl) {
            context_->openUrl(NimboraConstants::webAddress(kVideoPages[currentIndex_]));
        } else {
            logWarning(LogCategory::Gui)
                << "GettingStartedVideosWidget: no browser to open the tutorial video with";
        }
    }
    stopPreviews();
}

}  // namespace nimbora
