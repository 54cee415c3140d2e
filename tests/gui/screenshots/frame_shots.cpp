// The main window on each of its pages (folders, add, send, settings, help), opened by the tray
// controller over the fakes with the sample folders of every type, owner and state, two of them
// in progress.
#include <memory>

#include "gui/main/MainWindowFramework.h"
#include "gui/shell/GuiSettings.h"
#include "gui/shell/MessengerReceiver.h"
#include "gui/shell/NimboraUI.h"
#include "tests/gui/screenshots/Screenshots.h"
#include "tests/gui/support/FakeCore.h"
#include "tests/gui/support/FakeTrayIcon.h"
#include "tests/gui/support/RecordingParts.h"
#include "tests/gui/support/ScriptedPrompts.h"

namespace nimbora::test {
namespace {

// The tray controller with the program's main window, signed in; members go in reverse order,
// the controller first.
struct MainWindowForShots {
    MainWindowForShots() {
        // The settings page shows it; the default lies in the run's temporary home.
        GuiSettings::writePath(QString::fromLatin1(NimboraConstants::kDownloadsPath),
                               QStringLiteral("/home/user/Downloads"));
        core.useSampleAccount();
        recording.parts.framework = &createMainFramework;
        recording.parts.gettingStarted = nullptr;
        icon.setSupportsMessages(false);
        tray = std::make_unique<NimboraUI>(recording.parts, core, prompts, icon, receiver, [](int) {});
        recording.loginWindow->succeed();
        tray->onShowNimboraAction();
        // Two folders in progress: a Zededuvi folder and a Sync folder being cloudified.
        progress(FakeCore::sampleUuid(3), 3 << 20, 10 << 20);
        progress(FakeCore::sampleUuid(6), 40 << 20, 64 << 20);
    }

    void progress(const QString& uuid, qint64 sent, qint64 total) {
        NimboraConstants::ProgressInfo info;
        info.uuid = uuid;
        info.type = NimboraConstants::ProgressInfo::Running;
        info.sentBytes = sent;
        info.totalBytes = total;
        emit tray->cloudifyProgressInfo(info);
    }

    FakeCore core;
    ScriptedPrompts prompts;
    FakeTrayIcon icon;
    RecordingParts recording;
    MessengerReceiver receiver{CommandContext{&core, QString()}};
    std::unique_ptr<NimboraUI> tray;
};

Screenshot mainWindowOnPage(int tab) {
    auto shots = std::make_shared<MainWindowForShots>();
    MainFramework* const main = shots->tray->framework();
    main->setStackedWidget(tab);
    return Screenshot{main->window(), shots};
}

}  // namespace

NIMBORA_SCREENSHOT(main_window_page_folders) {
    return mainWindowOnPage(NimboraConstants::TabManage);
}

NIMBORA_SCREENSHOT(main_window_page_add) {
    return mainWindowOnPage(NimboraConstants::TabStorage);
}

NIMBORA_SCREENSHOT(main_window_page_send) {
    return mainWindowOnPage(NimboraConstants::TabShare);
}

NIMBORA_SCREENSHOT(main_window_page_settings) {
    return mainWindowOnPage(NimboraConstants::TabSettings);
}

NIMBORA_SCREENSHOT(main_window_page_help) {
    return mainWindowOnPage(NimboraConstants::TabGetHelp);
}

}  // namespace nimbora::test
