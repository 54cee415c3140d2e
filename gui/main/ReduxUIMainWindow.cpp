#include "gui/main/ReduxUIMainWindow.h"

#include <QMenuBar>

#include "ui_ReduxUIMainWindow.h"

namespace nimbora {

ReduxUIMainWindow::ReduxUIMainWindow(QWidget* content, QMenuBar* menuBar, QWidget* parent)
    : QMainWindow(parent), ui_(std::make_unique<Ui::ReduxUIMainWindow>()) {
    ui_->setupUi(this);
    // Each replaces, and so deletes, the form's own.
    if (content) setCentralWidget(content);
    if (menuBar) setMenuBar(menuBar);
}

ReduxUIMainWindow::~ReduxUIMainWindow() = default;

}  // namespace nimbora
