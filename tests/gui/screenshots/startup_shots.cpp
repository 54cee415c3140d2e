// The start-up's message boxes and the tray's menu before the first login.
#include <QMenu>

#include "tests/gui/screenshots/Screenshots.h"

namespace nimbora::test {

NIMBORA_SCREENSHOT(startup_no_system_tray) {
    MessageRequest request;
    request.icon = QMessageBox::Critical;
    request.title = "Systray";
    request.text = "No system tray available";
    return messageBoxShot(request);
}

NIMBORA_SCREENSHOT(startup_core_failed) {
    MessageRequest request;
    request.icon = QMessageBox::Critical;
    request.title = "Nimbora";
    request.text = "Failed to initialize Core Interface";
    return messageBoxShot(request);
}

NIMBORA_SCREENSHOT(startup_tray_menu) {
    auto menu = std::make_unique<QMenu>();
    menu->addAction("&Exit Nimbora");
    return Screenshot::of(std::move(menu));
}

}  // namespace nimbora::test
