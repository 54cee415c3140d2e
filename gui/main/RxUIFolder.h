// One line of the folders page's list: the folder's icon, its name (plain text, elided), a second
// column of text and, while a cloudify runs, a small progress bar with pause and cancel buttons.
// The icon and the name's colour tell the folder's type, whether it is the user's own or shared
// with the user, and whether it is active, busy or inactive. A right click opens the row's menu of
// folder commands. The row only reports what the user does, through its signals; the page maps
// them to the folder's uuid and acts.
//
// Threads: the GUI thread only.
#pragma once

#include <QPixmap>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <memory>

#include "gui/bridge/CoreInterface.h"
#include "gui/main/FolderRowProgress.h"
#include "gui/shell/NimboraConstants.h"

class QAction;
class QEnterEvent;
class QEvent;
class QMenu;
class QMouseEvent;
class QPaintEvent;
class QWheelEvent;

namespace Ui {
class RxUIFolder;
}

namespace nimbora {

class RxUIFolder : public QWidget {
    Q_OBJECT

  public:
    explicit RxUIFolder(QWidget* parent = nullptr);
    ~RxUIFolder() override;

    RxUIFolder(const RxUIFolder&) = delete;
    RxUIFolder& operator=(const RxUIFolder&) = delete;

    // The folder's display name, kept whole and shown elided (resizeName).
    void setName(const QString& name);
    QString name() const { return fullName_; }
    // The second column's text.
    void setDescription(const QString& text);
    void setUuid(const QString& uuid);
    QString uuid() const { return uuid_; }
    // Whether the folder belongs to the user; set before setShareState, which picks the icons.
    void setOwnFolder(bool own);
    // The folder's state (also the menu state) and type: the icon and the name's colour.
    void setShareState(CoreInterface::FileSystemState state, int type);
    // Marks the row selected (its selected background) or not (transparent).
    void setSelectedStyle(bool selected);
    bool isSelected() const { return selected_; }
    // The background while the pointer is over the row (or not), selected or not.
    void setHoverStyle(bool hovering);

    // What the row shows, for the page's callers and tests: the menu state, the compiled-in
    // picture of the icon, and the last context menu built (null before the first right click).
    int menuState() const { return menuState_; }
    QString iconPicture() const { return iconPicture_; }
    QMenu* lastMenu() const;
    // The folder's cloudify progress as the row shows it; setProgress shows another one.
    const FolderRowProgress& progress() const { return progress_; }
    void setProgress(const FolderRowProgress& progress);

  public slots:
    // Shows one cloudify progress message of this folder.
    void onProgressInfo(NimboraConstants::ProgressInfo info);
    // Shows the full name elided at the right to the name label's width minus 10 pixels.
    void resizeName();

  signals:
    void folderClicked();
    void folderDblClicked();
    void cloudifyPause();
    void cloudfiyCancel();
    void shareThisSignal();
    void folderInfoSignal();
    void uncloudifySignal();
    void activateSignal();
    void deactivateSignal();
    void changeMountPointSignal();

  protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    // Re-elides the name whenever its label changes width.
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void createContextMenu();
    // A new context menu for the menu state; the one built before goes (deferred).
    QMenu* buildMenu();
    void setIcon(const QString& picture);
    // Shows progress_ in the bar, the buttons and the second column.
    void showProgress();

    std::unique_ptr<Ui::RxUIFolder> form_;
    FolderRowProgress progress_;
    // The picture the pause button shows: 0 pause, 1 play, -1 none yet.
    int pausePicture_ = -1;
    QString uuid_;
    QString fullName_;
    QAction* activateAction_ = nullptr;
    QAction* deactivateAction_ = nullptr;
    QAction* openAction_ = nullptr;
    QAction* sendAction_ = nullptr;
    QAction* infoAction_ = nullptr;
    QAction* removeAction_ = nullptr;
    QAction* cancelAction_ = nullptr;
    QAction* changePathAction_ = nullptr;
    bool selected_ = false;
    bool ownFolder_ = false;
    // The folder state last given to setShareState; it decides the context menu's entries.
    int menuState_ = FileSystemState_NotMounted;
    QPointer<QMenu> menu_;
    QPixmap icon_;
    QString iconPicture_;
};

}  // namespace nimbora
