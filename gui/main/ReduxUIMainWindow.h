// The main window: a plain top-level window around the page framework, with the tray
// controller's menu bar.
//
// Threads: the GUI thread only.
#pragma once

#include <QMainWindow>
#include <memory>

class QMenuBar;

namespace Ui {
class ReduxUIMainWindow;
}

namespace nimbora {

class ReduxUIMainWindow : public QMainWindow {
    Q_OBJECT

  public:
    // The window takes over `content` (its central widget) and `menuBar`; either may be null,
    // which keeps the form's own.
    ReduxUIMainWindow(QWidget* content, QMenuBar* menuBar, QWidget* parent = nullptr);
    ~ReduxUIMainWindow() override;

  private:
    std::unique_ptr<Ui::ReduxUIMainWindow> ui_;
};

}  // namespace nimbora
