// The folders page of the main window: the account's cloud folders as a list of rows
// (FolderRowList, with RxUIFolder widgets for the rows in view), with the toolbar, menus and
// shortcuts of the commands on them: activate, deactivate, remove, send, folder information, a new folder
// path, pause and cancel of a running cloudify, new empty Zededuvi, Sync and Backup folders, adding an
// existing folder, pasting a share link, refreshing, sorting and searching. Drops, pasted links and double
// clicks go to the framework through the signals.
//
// The page reaches the core through the context's CoreApi and background commands, asks every
// question through the context's UserPrompts and opens its menus with popup(). The framework
// gives it the folder model (setModel) and connects the model's layoutChanged() to update().
//
// Threads: the GUI thread only.
#pragma once

#include <QList>
#include <QModelIndex>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <memory>

#include "gui/shell/NimboraConstants.h"

class QAction;
class QLineEdit;
class QMenu;
class QMovie;

namespace Ui {
class ReduxUIFoldersWidget;
}

namespace nimbora {

class FSModel;
class FolderRowList;
class RxUIDialogStack;
class RxUIFolder;
class RxUISearch;
struct ShellContext;

class ReduxUIFoldersWidget : public QWidget {
    Q_OBJECT

  public:
    // `context` outlives the page.
    explicit ReduxUIFoldersWidget(const ShellContext& context, QWidget* parent = nullptr);
    ~ReduxUIFoldersWidget() override;

    // The folder model (not owned; it outlives the page). A null model, or a second one, is
    // ignored.
    void setModel(FSModel* model);
    // The search field (the framework focuses it for the find command).
    QLineEdit* searchInput() const;

    // Removes every row; the selection and the sort order stay. The next update() builds them
    // again.
    void clearFolders();
    // Drops the selection; with `notify`, folderSelected reports it with false.
    void updateSelection(bool notify);
    // The model's index of the selected folder; invalid when none is selected or it left the
    // model.
    QModelIndex selectedIndex() const;

    // For tests and screenshots: the rows, the selected uuid, the menus and the open overlay.
    const FolderRowList& rows() const { return *rows_; }
    QString selectedUuid() const;
    QMenu* pageMenu() const { return pageMenu_.get(); }
    QMenu* sortMenu() const { return sortMenu_.get(); }
    RxUIDialogStack* overlay() const;
    RxUISearch* searchPopup() const { return searchPopup_; }

  public slots:
    // The row list (FolderRowList): brings the rows in line with the model.
    void update();
    // Passes a cloudify progress report to its folder's row; a cancelled one hides the row.
    void onProgressInfo(NimboraConstants::ProgressInfo info);
    void onSingleClicked(const QString& uuid);
    void onFolderSelected(const QModelIndex& index, bool selected);
    void sortByName();
    void sortBySize();
    void sortByOwner();
    void sortByFolderType();

    // Page menu, menu bar and shortcuts.
    void createEmptyZededuviFolder();
    void createEmptySyncFolder();
    void createEmptyBackupFolder();
    void addExistingFolder();
    void onPasteAction();
    void onRefreshAction();

    // Toolbar and row commands.
    void onShareButtonClicked();
    void onUncloudifyButtonClicked();
    void onActivateButtonClicked();
    void onActivate(const QString& uuid);
    void onDeactivate(const QString& uuid);
    void onMountPointChange();
    void onFolderInfoRequested(const QString& uuid);
    void onCloudifyPause(const QString& uuid);
    void onCloudifyCancel(const QString& uuid);
    void onDoubleClicked(const QString& uuid);

    // Search field.
    void onSearchInputChanged(const QString& text);
    void onSearchButtonClicked();
    void onClearSearchButtonClicked();

    // Share link additions under way (the loading spinner).
    void addWorkItem();
    void processWorkItems();

    // The overlay closed.
    void onDialogClose();

  signals:
    void folderSelected(const QModelIndex& index, bool selected);
    void folderDoubleClicked(const QString& uuid);
    void folderDropped(const QString& path);
    void foldersDropped(const QList<QString>& paths);
    void linkDropped(const QString& link);
    void changeWidget(int tab);
    void requestShareLinkSignal();

  protected:
    void mousePressEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    // Keeps the search popup under the search field as the field and its frames move.
    bool eventFilter(QObject* watched, QEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

  private:
    void createToolbarActions();
    void createAddMenu();
    void connectRow(RxUIFolder& row);
    void setSortOrder(int order);
    void setToolbar(bool share, bool uncloudify, bool activate);
    // The search popup's place: under the search field, within the page.
    QPoint searchPopupPlace() const;
    // Creates an empty folder with the chooser's `caption` and starts `command` for it.
    void createEmptyFolder(const QString& caption, const QString& command, const QString& failure);
    // The overlay's paste field gave `text`.
    void onOverlayLink(const QString& text);
    void openPasteOverlay();

    const ShellContext& context_;
    std::unique_ptr<Ui::ReduxUIFoldersWidget> ui_;
    FSModel* model_ = nullptr;
    std::unique_ptr<FolderRowList> rows_;
    const QString userUuid_;
    // The menus have no parent (they are windows of their own).
    std::unique_ptr<QMenu> sortMenu_;
    std::unique_ptr<QMenu> pageMenu_;
    RxUISearch* searchPopup_ = nullptr;
    bool rootsGiven_ = false;
    int pendingLinkAdditions_ = 0;
    QMovie* loadingMovie_ = nullptr;
    QPointer<RxUIDialogStack> overlay_;
    bool overlayOpen_ = false;
};

}  // namespace nimbora
