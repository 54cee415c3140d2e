// The help page of the main window as an empty page, until the page itself is built.
//
// Threads: the GUI thread only.
#pragma once

#include <QWidget>

namespace nimbora {

struct ShellContext;

class ReduxUIGetHelpWidget : public QWidget {
    Q_OBJECT

  public:
    // `context` outlives the page.
    explicit ReduxUIGetHelpWidget(const ShellContext& context, QWidget* parent = nullptr);
    ~ReduxUIGetHelpWidget() override;
};

}  // namespace nimbora
