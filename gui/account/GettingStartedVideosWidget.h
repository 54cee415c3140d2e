// The getting-started dialog's carousel of four tutorial tiles (Zededuvi folders, sync, backup,
// send). The selected tile is large and centred; the arrows, or a click on a side tile, move the
// selection one step, with a 300 ms animation during which arrows and a click on the selected tile
// are ignored. A click on the selected tile opens its tutorial video in the browser.
//
// The carousel is built by the dialog's form; its owner calls setContext right after setupUi.
// Before that a click on the selected tile opens nothing (and says so in the log).
//
// Threads: the GUI thread only.
#pragma once

#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <array>
#include <memory>

class QPropertyAnimation;

namespace Ui {
class GettingStartedVideosWidget;
}

namespace nimbora {

struct ShellContext;
class GettingStartedSingleVideo;

class GettingStartedVideosWidget : public QWidget {
    Q_OBJECT

  public:
    // How long a move animates, and how long arrows are ignored after one.
    static constexpr int kMoveMs = 300;

    explicit GettingStartedVideosWidget(QWidget* parent = nullptr);
    ~GettingStartedVideosWidget() override;

    // `context` outlives the carousel.
    void setContext(const ShellContext& context);

    // The selected tile, 0 to 3.
    int currentIndex() const { return currentIndex_; }
    // True for kMoveMs after an arrow press.
    bool isLocked() const { return locked_; }

  signals:
    // The pointer came to rest on, or left, a tile (its video type).
    void videoHoverSignal(int videoType);
    void videoUnhoverSignal(int videoType);

  public slots:
    void onLeftButton();
    void onRightButton();
    void onVideoSingleClicked(int videoType);
    void unlockTimer();

  private:
    // One step by `step` (-1 left, +1 right), locking the arrows first even where there is no step.
    void move(int step);
    // Every tile to its place for currentIndex_.
    void layoutTiles();
    void animateTo(GettingStartedSingleVideo* tile, int x, int y, bool active);
    void stopPreviews();
    // Moves `widget` to `target` over kMoveMs, replacing any move of it still running.
    void animateGeometry(QWidget* widget, const QRect& target);

    const ShellContext* context_ = nullptr;
    std::unique_ptr<Ui::GettingStartedVideosWidget> ui_;
    std::array<GettingStartedSingleVideo*, 4> tiles_{};  // children, in video type order
    int currentIndex_ = 0;
    QTimer lockTimer_;
    bool locked_ = false;
};

}  // namespace nimbora
