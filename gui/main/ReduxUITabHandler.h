// The main window's tab strip: a column of tabs (Folders, Add, Send, Settings, Help, and a hidden
// Sync tab) that reports a click as tabClicked() with the tab's NimboraConstants::TabID. The
// framework answers by showing the page and calling setTab(), which marks that tab selected. The
// Folders tab carries a bubble with the number of folders in progress. GUI thread only.
#pragma once

#include <QList>
#include <QWidget>

namespace Ui {
class ReduxUITabHandler;
}

namespace nimbora {

class RxUITab;
struct ShellContext;

class ReduxUITabHandler : public QWidget {
    Q_OBJECT

  public:
    explicit ReduxUITabHandler(QWidget* parent = nullptr);
    ~ReduxUITabHandler() override;

    ReduxUITabHandler(const ReduxUITabHandler&) = delete;
    ReduxUITabHandler& operator=(const ReduxUITabHandler&) = delete;

    // Hands the running program to every tab (for their drops); `context` outlives the strip.
    void setContext(const ShellContext& context);

    // The Folders tab's bubble: hidden for 0 or less, else the count.
    void setNotifyCount(int count);

    // The tabs in the order setTab() visits them: Add, Send, Folders, Settings, Help, Sync.
    QList<RxUITab*> tabs() const;

  signals:
    void tabClicked(int tabId);

  public slots:
    // Marks the tab with `tabId` selected and every other one not; an id no tab has selects none.
    void setTab(int tabId);

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    Ui::ReduxUITabHandler* ui_;
};

}  // namespace nimbora
