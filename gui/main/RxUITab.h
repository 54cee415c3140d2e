// One tab of the main window's tab strip: an icon picture on a background that shows whether the
// tab is selected, and a bubble with a count. A click, and a drag over the tab, emit clicked() so
// that the tab's page opens. Folders dropped on the Add or Folders tab become cloud folders (of the
// type the settings give, or the one the folder-type dialog asks for); a folder or file dropped on
// the Send tab is shared. GUI thread only.
#pragma once

#include <QString>
#include <QWidget>

#include "gui/shell/NimboraConstants.h"

namespace Ui {
class RxUITab;
}

namespace nimbora {

struct ShellContext;

class RxUITab : public QWidget {
    Q_OBJECT

  public:
    explicit RxUITab(QWidget* parent = nullptr);
    ~RxUITab() override;

    RxUITab(const RxUITab&) = delete;
    RxUITab& operator=(const RxUITab&) = delete;

    // The running program, for the drops' commands and dialogs; `context` outlives the tab. Until
    // it is set a drop is logged and starts nothing.
    void setContext(const ShellContext& context);

    // Stores `tabId` (a NimboraConstants::TabID) as this tab's id and shows its icon, the selected
    // one when `selected`; an id outside 0 to 5 changes no picture.
    void setIconForTab(int tabId, bool selected);
    // The states of setBackgroundState.
    static constexpr int kStateNotSelected = 0;
    static constexpr int kStateSelected = 2;
    // kStateSelected or kStateNotSelected: the background and the icon of that state.
    void setBackgroundState(int state);
    int tabId() const { return tabId_; }

    // The bubble: hidden for a count of 0 or less, else showing the count.
    void setNotifyCount(int count);

  signals:
    void clicked();
    // One dropped path, with this tab's id.
    void folderDropped(QString path, int tabId);

  public slots:
    // Carries out the drop of `path` on the tab `tabId`: Add and Folders add the folder to the
    // cloud, Send shares it; other tabs do nothing.
    void onFolderDropped(QString path, int tabId);
    // Starts the cloudify command for `path` as `folderType` (a NimboraConstants::FolderTypes).
    void onResponse(QString path, int folderType);

  protected:
    void mousePressEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

  private:
    // The Settings and Help tabs take no drops.
    bool takesDrops() const;
    // Opens the folder-type dialog for the one `path`, application-modal; its answer comes back to
    // onResponse.
    void askFolderType(const QString& path);

    Ui::RxUITab* ui_;
    int tabId_ = -1;
    const ShellContext* context_ = nullptr;
};

}  // namespace nimbora
