// The help page on its own, the getting-started dialog (the facebook action already completed;
// also with the pointer on the selected tile, whose animation plays) and the about box (also while
// it checks for updates, and the answer that this build is the newest), over the fake core.
#include <QCoreApplication>
#include <QEnterEvent>
#include <QMovie>
#include <QPushButton>
#include <memory>

#include "gui/account/GettingStartedDialog.h"
#include "gui/account/GettingStartedSingleVideo.h"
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

// The pointer on the selected tile: its animation plays, held at its second frame.
NIMBORA_SCREENSHOT(getting_started_video_playing) {
    auto shots = std::make_shared<HelpWindowForShots>();
    shots->window = createGettingStarted(shots->context);
    for (auto* tile : shots->window->findChildren<GettingStartedSingleVideo*>()) {
        if (!tile->isActive()) continue;
        QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
        QCoreApplication::sendEvent(tile, &enter);
        auto* const movie = tile->findChild<QMovie*>();
        if (movie == nullptr || !tile->isPlaying()) return Screenshot{};
        movie->setPaused(true);
        movie->jumpToFrame(1);
        return shotOf(shots);
    }
    return Screenshot{};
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
