// The help page on its own, the getting-started dialog (the facebook action already completed)
// and the about box, over the fake core.
#include <QPushButton>
#include <memory>

#include "gui/account/GettingStartedDialog.h"
#include "gui/account/ReduxUIGetHelpWidget.h"
#include "gui/account/RxUIAboutDialog.h"
#include "gui/shell/ShellParts.h"
#include "tests/gui/screenshots/Screenshots.h"
#include "tests/gui/support/FakeCore.h"
#include "tests/gui/support/ScriptedPrompts.h"

namespace nimbora::test {
namespace {

// The fakes a window of this file runs over, and the window; the window goes first.
struct HelpWindowForShots {
    HelpWindowForShots() { core.useSampleAccount(); }

    FakeCore core;
    ScriptedPrompts prompts;
    ShellContext context{core, prompts, CommandContext{&core, QString()}, [](const QUrl&) {}};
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

}  // namespace nimbora::test
