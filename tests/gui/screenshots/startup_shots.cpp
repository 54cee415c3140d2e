// The start-up's message boxes.
#include "tests/gui/screenshots/Screenshots.h"

namespace nimbora::test {

// Title and text are written out here rather than taken from the start's code; StartupTest expects
// the same words, so the places must change together.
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

}  // namespace nimbora::test
