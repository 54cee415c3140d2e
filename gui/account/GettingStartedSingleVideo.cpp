/*
 * Draws a still picture through the style sheet and keeps a label with the GIF hidden until an
 * active tile is entered. setVideoType loads both and sets the number the signals carry, and
 * setActive decides whether an entering pointer starts playback. stopPreview leads back to the
 * still, whether the pointer left, the wheel turned or the owner called it.
 */
#include "gui/account/GettingStartedSingleVideo.h"

#include <QMovie>
#include <QWheelEvent>
#include <array>

#include "gui/shell/StyledBackground.h"
#include "ui_GettingStartedSingleVideo.h"

namespace nimbora {
namespace {

struct TilePictures {
    const char* still;      // the tile's whole style sheet
    const char* animation;  // a GIF
};

constexpr std::array<TilePictures, 4> kTilePictures{{
    {"border-image: url(:/reduxAssets/viralVideoStorage.png)", ":/reduxAssets/viralVideoStorage.gif"},
    {"border-image: url(:/reduxAssets/viralVideoSync.png)", ":/reduxAssets/viralVideoSync.gif"},
    {"border-image: url(:/reduxAssets/viralVideoBackup.png)", ":/reduxAssets/viralVideoBackup.gif"},
    {"border-image: url(:/reduxAssets/viralVideoSend.png)", ":/reduxAssets/viralVideoSend.gif"},
}};

}  // namespace

GettingStartedSingleVideo::GettingStartedSingleVideo(QWidget* parent)
    : QWidget(parent), ui_(std::make_unique<Ui::GettingStartedSingleVideo>()), movie_(new QMovie(this)) {
    ui_->setupUi(this);
    ui_->gifLabel->hide();
}

GettingStartedSingleVideo::~GettingStartedSingleVideo() = default;

void GettingStartedSingleVideo::setVideoType(int type) {
    // Stored before the range check, so after type 4 the signals report 4 while the pictures stay
    // as they were.
    videoType_ = type;
    if (type < 0 || type >= static_cast<int>(kTilePictures.size())) return;
    const TilePictures& pictures = kTilePictures[static_cast<size_t>(type)];
    setStyleSheet(QString::fromLatin1(pictures.still));
    movie_->setFileName(QString::fromLatin1(pictures.animation));
    ui_->gifLabel->setMovie(movie_);
}

void GettingStartedSingleVideo::setActive(bool active) {
    // Changes only the flag: a running animation goes on until stopPreview, and a pointer already
    // on the tile starts nothing until it enters again.
    active_ = active;
}

void GettingStartedSingleVideo::stopPreview() {
    if (playing_) {
        movie_->stop();
        playing_ = false;
    }
    ui_->gifLabel->hide();
}

void GettingStartedSingleVideo::mouseReleaseEvent(QMouseEvent*) {
    emit singleClicked(videoType_);
}

void GettingStartedSingleVideo::mouseDoubleClickEvent(QMouseEvent*) {
    emit doubleClicked(videoType_);
}

void GettingStartedSingleVideo::wheelEvent(QWheelEvent* event) {
    stopPreview();
    // The carousel does not scroll.
    event->accept();
}

void GettingStartedSingleVideo::enterEvent(QEnterEvent*) {
    if (!active_) return;
    emit hoverSignal(videoType_);
    ui_->gifLabel->show();
    if (!playing_) {
        movie_->start();
        playing_ = true;
    }
}

void GettingStartedSingleVideo::leaveEvent(QEvent*) {
    // Sent from inactive tiles too, whereas hoverSignal needs an active one.
    emit unhoverSignal(videoType_);
    stopPreview();
}

void GettingStartedSingleVideo::paintEvent(QPaintEvent*) {
    // A QWidget subclass does not draw its style sheet background by itself; without this the
    // still picture would not appear.
    paintStyledBackground(*this);
}

}  // namespace nimbora
