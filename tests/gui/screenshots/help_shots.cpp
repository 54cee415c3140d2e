// The help page on its own, the getting-started dialog (the facebook action already completed)
// and the about box (also while it checks for updates, and the answer that this build is the
// newest), over the fake core.
#include <QPushButton>
#include <memory>

#include "gui/account/GettingStartedDialog.h"
#include "gui/account/ReduxUIGetHelpWidget.h"
#include "gui/account/RxUIAboutDialog.h"
#include "gui/shell/BuildVersion.h"
#include "gui/shell/ShellParts.h"
#include "gui/updater/NimboraUpdater.h"
#include "tests/gui/screenshots/Screenshots.h"
#include "tests/gui/support/FakeCore.h"
#include "tests/gui/support/RecordingParts.h"
#include "tests/gui/support/ScriptedPrompts.h"

namespace nimbora::test {
namespace {

// The fakes a window of this file runs over, and the window; the window goes first.
struct HelpWindowForShots {
    HelpWindowForShots() { core.useSampleAccount(); }

    FakeCore core;
    ScriptedPrompts prompts;
    ShellContext context{core, prompts, CommandContext{&core, QString()}, [](const QUrl&) {}};
    RecordingParts recording;
    ScriptedUpdater updater{recording};
    std::unique_ptr<QWidget> window;
};

Screenshot shotOf(const std::shared_ptr<HelpWindowForShots>& shots) {
    return Screenshot{shots->window.get(), shots};
}

}  // namespace

NIMBORA_SCREENSHOT(help_page) {
    auto shots = std::make_shared<HelpWindowForShots>();
    shots->window = std::make_unique<ReduxUIGetHelpWidget>(shots->context);
    return shotOf(shots);
}

NIMBORA_SCREENSHOT(getting_started) {
    auto shots = std::make_shared<HelpWindowForShots>();
    shots->window = createGettingStarted(shots->context);
    // As after the portal's answer for a user who connected facebook.
    auto* const facebook = shots->window->findChild<QPushButton*>(QStringLiteral("facebookButton"));
    facebook->setEnabled(false);
    facebook->setCursor(Qt::ArrowCursor);
    return shotOf(shots);
}

NIMBORA_SCREENSHOT(about_box) {
    auto shots = std::make_shared<HelpWindowForShots>();
    shots->window = createAboutBox(shots->context, nullptr);
    return shotOf(shots);
}

// "Check for updates" pressed: the button waits for the updater's answer.
NIMBORA_SCREENSHOT(about_box_checking) {
    auto shots = std::make_shared<HelpWindowForShots>();
    shots->window = createAboutBox(shots->context, &shots->updater);
    auto* const check = shots->window->findChild<QPushButton*>(QStringLiteral("updateButton"));
    if (check == nullptr || !check->isEnabled()) return Screenshot{};
    check->click();
    return shotOf(shots);
}

// The updater's answer when the check found nothing newer than this build.
NIMBORA_SCREENSHOT(about_box_most_current_version) {
    return messageBoxShot(NimboraUpdater::currentVersionMessage(buildVersionString()));
}

}  // namespace nimbora::test
