// The share page (the Send tab) as the main window uses it until the page itself is built: it
// shows the state of a link request and keeps the latest sharing progress, nothing more.
//
// Threads: the GUI thread only.
#pragma once

#include <QWidget>

#include "gui/shell/NimboraConstants.h"

class QLabel;

namespace nimbora {

struct ShellContext;

class ReduxUIShareWidget : public QWidget {
    Q_OBJECT

  public:
    // `context` outlives the page.
    explicit ReduxUIShareWidget(const ShellContext& context, QWidget* parent = nullptr);
    ~ReduxUIShareWidget() override;

    // A share link was asked for: the page says it is being made.
    void showLinkRequested();

    // The progress records received so far, for the tests.
    int sharingProgressCount() const { return sharingProgressCount_; }
    const NimboraConstants::ProgressInfo& lastSharingProgress() const { return lastSharingProgress_; }
    QString statusText() const;

  public slots:
    // One progress record of a folder that is being sent.
    void updateSharingProgress(NimboraConstants::ProgressInfo info);

  private:
    QLabel* status_;
    int sharingProgressCount_ = 0;
    NimboraConstants::ProgressInfo lastSharingProgress_;
};

}  // namespace nimbora
