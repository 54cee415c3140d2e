// One tile of the getting-started dialog's carousel of tutorial videos: a still picture, and an
// animation that plays while the tile is the selected (large) one and the pointer rests on it.
// The tile reports clicks and the pointer's coming and going with its video type; the carousel
// decides what they do.
//
// Threads: the GUI thread only.
#pragma once

#include <QWidget>
#include <memory>

class QMovie;

namespace Ui {
class GettingStartedSingleVideo;
}

namespace nimbora {

class GettingStartedSingleVideo : public QWidget {
    Q_OBJECT

  public:
    // The tutorials, in the carousel's order.
    enum VideoType : int { Storage = 0, Sync = 1, Backup = 2, Send = 3 };

    explicit GettingStartedSingleVideo(QWidget* parent = nullptr);
    ~GettingStartedSingleVideo() override;

    // Gives the tile its still picture (its style sheet) and its animation; a type outside 0 to 3
    // sets neither.
    void setVideoType(int type);
    int videoType() const { return videoType_; }
    // The selected tile: only it plays its animation.
    void setActive(bool active);
    bool isActive() const { return active_; }
    bool isPlaying() const { return playing_; }
    // Stops the animation and hides it.
    void stopPreview();

  signals:
    void singleClicked(int videoType);
    void doubleClicked(int videoType);
    void hoverSignal(int videoType);
    void unhoverSignal(int videoType);

  protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    // Paints the tile's style sheet (its still picture).
    void paintEvent(QPaintEvent* event) override;

  private:
    std::unique_ptr<Ui::GettingStartedSingleVideo> ui_;
    QMovie* movie_;  // a child of the tile
    bool playing_ = false;
    bool active_ = false;
    int videoType_ = -1;
};

}  // namespace nimbora
