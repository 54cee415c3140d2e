// The Add page of the main window. Its centre is the drop area, onto which the user drops folders
// or web links, or which the user clicks to pick a folder; below it, one-click suggestions add the
// user's music, movies, pictures or documents folder (the desktop's own folders of those kinds).
// While folders upload, the instruction line gives way to an overall progress bar and a count of
// the folders in progress. The help button lays the storage help over the page; while it is open
// the drop area takes no drops, hovers or clicks.
//
// The page does no work on a folder itself: it emits folderDropped, foldersDropped or
// linkDropped, and its owner decides what a drop means. Every message box and folder chooser goes
// through the program's UserPrompts.
//
// Threads: the GUI thread only.
#pragma once

#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <map>
#include <memory>

#include "gui/shell/NimboraConstants.h"

class QDragEnterEvent;
class QShowEvent;

namespace Ui {
class ReduxUICloudifyWidget;
}

namespace nimbora {

class RxUIDialogStack;
struct ShellContext;

class ReduxUICloudifyWidget : public QWidget {
    Q_OBJECT

  public:
    // `context` outlives the page.
    explicit ReduxUICloudifyWidget(const ShellContext& context, QWidget* parent = nullptr);
    ~ReduxUICloudifyWidget() override;

    // How many folders the progress line counts.
    int foldersInProgress() const { return static_cast<int>(progress_.size()); }
    bool helpOpen() const { return helpOpen_; }

  signals:
    void folderDropped(QString path);
    void foldersDropped(QList<QString> paths);
    void linkDropped(QString link);

  public slots:
    // Started, running and paused records count their folder with its byte counts; cancelled and
    // done ones remove it. The bar and count show while any folder is counted.
    void updateGlobalProgress(NimboraConstants::ProgressInfo info);
    // Refreshes the bar (the share of bytes sent of all counted folders) and the count.
    void update();
    void onHelpButton();
    void onHelpClose();
    void onDropWidgetHover();
    void onDropWidgetUnhover();
    void onDropWidgetClicked();
    void cloudifyDocs();
    void cloudifyMusic();
    void cloudifyPhotos();
    void cloudifyVideos();
    // Picks a folder of an external drive (the button is hidden; only a direct call reaches it).
    void cloudifyExternal();

  protected:
    // Accepts every drag; the page itself takes no drop (only its drop area does).
    void dragEnterEvent(QDragEnterEvent* event) override;
    // Shows or hides the suggestions by the setting HideSuggestions at every showing.
    void showEvent(QShowEvent* event) override;

  private:
    struct FolderBytes {
        double sent = 0;
        double total = 0;
    };

    // Emits the suggested folder when it exists; otherwise says so.
    void cloudifySuggestion(const QString& path);
    // Emits the folder that the user picks in a chooser starting at `start`.
    void chooseFolder(const QString& caption, const QString& start);

    std::unique_ptr<Ui::ReduxUICloudifyWidget> ui_;
    const ShellContext& context_;
    double summedTotal_ = 0;
    double summedSent_ = 0;
    // The folders in progress by uuid.
    std::map<QString, FolderBytes> progress_;
    // The instruction shown before the pointer entered the drop area.
    QString savedInstruction_;
    bool helpOpen_ = false;
    QPointer<RxUIDialogStack> helpOverlay_;
};

}  // namespace nimbora
