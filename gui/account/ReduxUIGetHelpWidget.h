// The help page of the main window: four picture buttons, one per kind of cloud folder and one for
// sending, each opening its tutorial video on the web site, and a button that opens the support
// site. Pages open in the user's browser through the context's openUrl; the page keeps no state,
// reads no settings and asks nothing of the core.
//
// Threads: the GUI thread only.
#pragma once

#include <QWidget>
#include <memory>

#include "gui/shell/NimboraConstants.h"

namespace Ui {
class ReduxUIGetHelpWidget;
}

namespace nimbora {

struct ShellContext;

class ReduxUIGetHelpWidget : public QWidget {
    Q_OBJECT

  public:
    // `context` outlives the page.
    explicit ReduxUIGetHelpWidget(const ShellContext& context, QWidget* parent = nullptr);
    ~ReduxUIGetHelpWidget() override;

  public slots:
    void onStorageVideoButtonClicked();
    void onSyncVideoButtonClicked();
    void onBackupVideoButtonClicked();
    void onSendVideoButtonClicked();
    void onSupportButtonClicked();

  private:
    // Opens `page` in the browser; the result is not checked.
    void open(const NimboraConstants::WebPage& page);

    const ShellContext& context_;
    std::unique_ptr<Ui::ReduxUIGetHelpWidget> ui_;
};

}  // namespace nimbora
