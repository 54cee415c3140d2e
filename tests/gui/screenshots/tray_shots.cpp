// The tray icon's menu: logged out, and logged in with a newer release on offer.
#include <memory>

#include "gui/shell/MessengerReceiver.h"
#include "gui/shell/NimboraUI.h"
#include "gui/shell/TrayMenus.h"
#include "tests/gui/screenshots/Screenshots.h"
#include "tests/gui/support/FakeCore.h"
#include "tests/gui/support/FakeTrayIcon.h"
#include "tests/gui/support/RecordingParts.h"
#include "tests/gui/support/ScriptedPrompts.h"

namespace nimbora::test {
namespace {

// The tray controller over the fakes, without the windows a login would open; members go in
// reverse order, the controller first.
struct TrayForShots {
    TrayForShots() {
        core.useSampleAccount();
        recording.parts.framework = nullptr;
        recording.parts.gettingStarted = nullptr;
        icon.setSupportsMessages(false);
        tray = std::make_unique<NimboraUI>(recording.parts, core, prompts, icon, receiver, [](int) {});
    }

    FakeCore core;
    ScriptedPrompts prompts;
    FakeTrayIcon icon;
    RecordingParts recording;
    MessengerReceiver receiver{CommandContext{&core, QString()}};
    std::unique_ptr<NimboraUI> tray;
};

Screenshot trayMenuShot(const std::shared_ptr<TrayForShots>& shots) {
    return Screenshot{shots->tray->menus().trayMenu(), shots};
}

}  // namespace

NIMBORA_SCREENSHOT(tray_menu_logged_out) {
    return trayMenuShot(std::make_shared<TrayForShots>());
}

NIMBORA_SCREENSHOT(tray_menu_logged_in_with_update) {
    auto shots = std::make_shared<TrayForShots>();
    shots->recording.loginWindow->succeed();
    shots->recording.updater->offer(QStringLiteral("0.9.15.1701"));
    return trayMenuShot(shots);
}

}  // namespace nimbora::test
