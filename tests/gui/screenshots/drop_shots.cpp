// The Add page, idle and while two folders upload, and the overlay panel on its storage help and
// share-link paste pages.
#include <QLineEdit>
#include <QPushButton>
#include <memory>

#include "gui/main/ReduxUICloudifyWidget.h"
#include "gui/main/RxUIDialogStack.h"
#include "gui/shell/ShellParts.h"
#include "tests/gui/screenshots/Screenshots.h"
#include "tests/gui/support/FakeCore.h"
#include "tests/gui/support/ScriptedPrompts.h"

namespace nimbora::test {
namespace {

// The Add page over the fakes; members go in reverse order, the page first.
struct AddPageForShots {
    // The page is made in the body, once `context` and the fakes exist. It has no parent to give
    // it a size, so the size is fixed here.
    AddPageForShots() {
        page = std::make_unique<ReduxUICloudifyWidget>(context);
        page->resize(630, 500);
    }

    FakeCore core;
    ScriptedPrompts prompts;
    ShellContext context{core, prompts, CommandContext{&core, QString()}, [](const QUrl&) {}};
    std::unique_ptr<ReduxUICloudifyWidget> page;
};

// Makes a progress report for one folder with `sent` of `total` bytes done; fields not set here
// keep their defaults.
NimboraConstants::ProgressInfo running(const QString& uuid, qint64 sent, qint64 total) {
    NimboraConstants::ProgressInfo info;
    info.uuid = uuid;
    info.type = NimboraConstants::ProgressInfo::Running;
    info.sentBytes = sent;
    info.totalBytes = total;
    return info;
}

}  // namespace

NIMBORA_SCREENSHOT(add_page_idle) {
    auto shots = std::make_shared<AddPageForShots>();
    return Screenshot{shots->page.get(), shots};
}

NIMBORA_SCREENSHOT(add_page_uploading) {
    auto shots = std::make_shared<AddPageForShots>();
    // Shifting by 20 turns MiB into bytes: 700 of 1024 MiB is about 68% done, and the second
    // folder's 40 of 600 MiB about 7%.
    shots->page->updateGlobalProgress(running(FakeCore::sampleUuid(0), 700ll << 20, 1ll << 30));
    shots->page->updateGlobalProgress(running(FakeCore::sampleUuid(1), 40ll << 20, 600ll << 20));
    return Screenshot{shots->page.get(), shots};
}

NIMBORA_SCREENSHOT(overlay_storage_help) {
    auto shots = std::make_shared<AddPageForShots>();
    shots->page->onHelpButton();
    return Screenshot{shots->page.get(), shots};
}

NIMBORA_SCREENSHOT(overlay_paste_link) {
    auto page = std::make_unique<QWidget>();
    page->resize(630, 360);
    page->setStyleSheet(QStringLiteral("background: white;"));
    // The plain `new` does not leak: the parent page deletes the overlay with itself.
    auto* overlay = new RxUIDialogStack(page.get());
    overlay->setPage(3);
    // Centres the overlay across the page, 100 pixels down. An overlay 400 wide, for example,
    // would start at 630 / 2 - 400 / 2 = 115.
    overlay->move(page->width() / 2 - overlay->width() / 2, 100);
    overlay->findChild<QLineEdit*>(QStringLiteral("lineEdit"))
        ->setText(QStringLiteral("https://share.example.org/s/3kq9ZtWm"));
    overlay->show();
    return Screenshot::of(std::move(page));
}

}  // namespace nimbora::test
