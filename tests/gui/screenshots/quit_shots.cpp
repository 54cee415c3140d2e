// The questions on the way out: before quitting while logged in, before forcing the core's stop
// when a folder is in use, and before installing an update.
#include "gui/shell/QuitHandOver.h"
#include "tests/gui/screenshots/Screenshots.h"

namespace nimbora::test {

NIMBORA_SCREENSHOT(quit_exit_question) {
    return messageBoxShot(QuitHandOver::exitQuestion());
}

NIMBORA_SCREENSHOT(quit_force_question) {
    return messageBoxShot(QuitHandOver::forceQuestion(nullptr));
}

NIMBORA_SCREENSHOT(quit_update_question) {
    return messageBoxShot(QuitHandOver::updateQuestion());
}

}  // namespace nimbora::test
