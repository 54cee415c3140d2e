// The settings page of the main window as an empty page, until the page itself is built.
//
// Threads: the GUI thread only.
#pragma once

#include <QWidget>

namespace nimbora {

struct ShellContext;

class ReduxUISettingsWidget : public QWidget {
    Q_OBJECT

  public:
    // `context` outlives the page.
    explicit ReduxUISettingsWidget(const ShellContext& context, QWidget* parent = nullptr);
    ~ReduxUISettingsWidget() override;
};

}  // namespace nimbora
