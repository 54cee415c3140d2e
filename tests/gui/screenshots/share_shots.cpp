// The Send page in each of its looks (idle, link requested, sharing, link shown) and with its
// share help laid over it.
#include <QCoreApplication>
#include <memory>

#include "gui/main/ReduxUIShareWidget.h"
#include "gui/shell/ShellParts.h"
#include "tests/gui/screenshots/Screenshots.h"
#include "tests/gui/support/FakeCore.h"
#include "tests/gui/support/ScriptedPrompts.h"

namespace nimbora::test {
namespace {

// The Send page over the fakes; members go in reverse order, the page first.
struct SharePageForShots {
    SharePageForShots() {
        // The context is complete here, as members are built in the order they are declared and
        // before this body runs.
        page = std::make_unique<ReduxUIShareWidget>(context);
        page->resize(630, 500);
    }

    FakeCore core;
    ScriptedPrompts prompts;
    // Built from core and prompts, so it must stay declared after them; its last part is a
    // callback for addresses that does nothing, so no browser opens.
    ShellContext context{core, prompts, CommandContext{&core, QString()}, [](const QUrl&) {}};
    std::unique_ptr<ReduxUIShareWidget> page;
};

}  // namespace

NIMBORA_SCREENSHOT(share_page_idle) {
    auto shots = std::make_shared<SharePageForShots>();
    // The second field shares ownership of page and fakes, which keeps the bare pointer in the
    // first valid until the picture is dropped.
    return Screenshot{shots->page.get(), shots};
}

NIMBORA_SCREENSHOT(share_page_link_requested) {
    auto shots = std::make_shared<SharePageForShots>();
    shots->page->showLinkRequested();
    return Screenshot{shots->page.get(), shots};
}

NIMBORA_SCREENSHOT(share_page_sharing) {
    auto shots = std::make_shared<SharePageForShots>();
    NimboraConstants::ProgressInfo info;
    info.uuid = FakeCore::sampleUuid(2);
    info.type = NimboraConstants::ProgressInfo::Started;
    // Shifting by 20 turns MiB into bytes: 314,572,800 of 838,860,800 are sent, which is 37.5 %.
    info.sentBytes = 300ll << 20;
    info.totalBytes = 800ll << 20;
    shots->page->updateSharingProgress(info);
    return Screenshot{shots->page.get(), shots};
}

NIMBORA_SCREENSHOT(share_page_link_shown) {
    auto shots = std::make_shared<SharePageForShots>();
    // Both runs are 64 characters long, so the address comes to 36 + 64 + 1 + 64 = 165 characters,
    // a long one for the page to fit.
    shots->page->onShareLink(QStringLiteral("/home/user/Holiday Pictures"),
                             QStringLiteral("https://portal.nimbora.invalid/send/") +
                                 QString(64, QLatin1Char('3')) + QLatin1Char('/') +
                                 QString(64, QLatin1Char('c')));
    return Screenshot{shots->page.get(), shots};
}

NIMBORA_SCREENSHOT(share_page_help) {
    auto shots = std::make_shared<SharePageForShots>();
    shots->page->onHelpButton();
    return Screenshot{shots->page.get(), shots};
}

}  // namespace nimbora::test
