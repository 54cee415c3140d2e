// The stand-in tray's menu and its question before a forced exit, and the box of a hand-over that
// the running instance did not take.
#include <memory>
#include <tuple>

#include "gui/shell/StandInTray.h"
#include "tests/gui/screenshots/Screenshots.h"
#include "tests/gui/support/FakeCore.h"
#include "tests/gui/support/FakeTrayIcon.h"
#include "tests/gui/support/ScriptedPrompts.h"

namespace nimbora::test {

NIMBORA_SCREENSHOT(startup_tray_menu_stand_in) {
    auto core = std::make_shared<FakeCore>();
    auto icon = std::make_shared<FakeTrayIcon>();
    auto prompts = std::make_shared<ScriptedPrompts>();
    auto tray = std::make_shared<StandInTray>(*icon, *core, *prompts);
    QWidget* const menu = &tray->menu();
    return Screenshot{
        menu, std::make_shared<std::tuple<std::shared_ptr<StandInTray>, std::shared_ptr<FakeTrayIcon>,
                                          std::shared_ptr<ScriptedPrompts>, std::shared_ptr<FakeCore>>>(
                  tray, icon, prompts, core)};
}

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
