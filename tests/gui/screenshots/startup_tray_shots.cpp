// The question before a forced exit, and the box of a hand-over that the running instance did not
// take.
#include "tests/gui/screenshots/Screenshots.h"

namespace nimbora::test {

NIMBORA_SCREENSHOT(startup_force_exit_question) {
    MessageRequest request;
    request.icon = QMessageBox::Question;
    request.title = "Nimbora";
    request.text = "You have files being used by Nimbora. Are you sure you want to force exit?";
    request.buttons = QMessageBox::Ok | QMessageBox::Cancel;
    return messageBoxShot(request);
}

NIMBORA_SCREENSHOT(startup_hand_over_refused) {
    MessageRequest request;
    request.icon = QMessageBox::Critical;
    request.title = "Nimbora";
    request.text = "Nimbora is already running, but it did not take \"/home/user/Ünïcödé ✓\".";
    return messageBoxShot(request);
}

}  // namespace nimbora::test
