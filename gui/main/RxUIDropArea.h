// The 450 x 260 target onto which the user drags folders and web links, or which the user clicks
// to pick a folder. It sorts each drop into one of four kinds and reports it by signal (one local
// folder, several, one folder to share, a link), gives hover and click feedback and shows the
// idle, hover or active picture of its area type: 0 adding folders, 1 sync folders, 2 sharing
// (other values are kept but select no picture). It does no work on what was dropped: the page
// that embeds it decides what a drop means.
//
// Drops are sorted by the first rule that matches: text (a link when it begins with "http://" or
// "https://" in any case; other text is taken and dropped silently), then HTML (a link, its plain
// text), then URLs (local paths of file URLs only; several folders cannot be shared at once), then
// a shell item list (its path through the core).
//
// A form creates it; its owner calls setContext right after setupUi. Before that, the drops that
// need the program (shell items, the refusal of several folders to share) do nothing but log.
//
// Threads: the GUI thread only.
#pragma once

#include <QList>
#include <QString>
#include <QWidget>
#include <memory>

class QDragEnterEvent;
class QDragLeaveEvent;
class QDropEvent;
class QEnterEvent;
class QEvent;
class QMimeData;
class QMouseEvent;
class QPaintEvent;

namespace Ui {
class RxUIDropArea;
}

namespace nimbora {

struct ShellContext;

class RxUIDropArea : public QWidget {
    Q_OBJECT

  public:
    // Area type 0, drops enabled, the idle picture shown.
    explicit RxUIDropArea(QWidget* parent = nullptr);
    ~RxUIDropArea() override;

    // The running program; `context` outlives this widget.
    void setContext(const ShellContext& context);

    // Stores the type; for 0, 1 and 2 puts its idle and active pictures in place (no visibility
    // changes).
    void setAreaType(int type);
    int areaType() const { return areaType_; }
    // Shows the active picture while work started by a drop runs; false brings back the idle one.
    void setActive(bool active);
    // While false the area refuses drags, gives no hover feedback and ignores clicks.
    void setDropEnabled(bool enabled);
    bool dropEnabled() const { return dropEnabled_; }

  signals:
    void folderDropped(QString path);
    void foldersDropped(QList<QString> paths);
    void shareFolderDropped(QString path);
    void linkDropped(QString link);
    void hoverSignal();
    void unhoverSignal();
    void singleClickSignal();

  protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

  private:
    enum class Picture { Idle, Hover, Active };

    void showPicture(Picture picture);
    void dropUrls(const QMimeData& data);
    void dropShellItems(const QMimeData& data);

    std::unique_ptr<Ui::RxUIDropArea> ui_;
    const ShellContext* context_ = nullptr;
    int areaType_ = 0;
    bool dropEnabled_ = true;
};

}  // namespace nimbora
