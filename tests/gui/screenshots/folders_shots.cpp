// The folders page's pop-up menus (the row menus of a mounted folder, of one not mounted and of one
// being cloudified, and the page menu) and its questions before removing a folder and before
// forcing a busy folder's deactivation.
#include <QCoreApplication>
#include <QMenu>
#include <QMouseEvent>
#include <memory>

#include "gui/main/ReduxUIFoldersWidget.h"
#include "gui/main/RxUIFolder.h"
#include "tests/gui/screenshots/FoldersPageForShots.h"
#include "tests/gui/screenshots/Screenshots.h"

namespace nimbora::test {

namespace {

// The menu a right click on the row of the sample folder `sample` builds.
Screenshot rowMenuShot(int sample) {
    auto shots = std::make_shared<FoldersPageForShots>();
    for (RxUIFolder* row : shots->page->findChildren<RxUIFolder*>()) {
        if (row->uuid() != FakeCore::sampleUuid(sample)) continue;
        QMouseEvent release(QEvent::MouseButtonRelease, QPointF(20, 10), row->mapToGlobal(QPointF(20, 10)),
                            Qt::RightButton, Qt::NoButton, Qt::NoModifier);
        QCoreApplication::sendEvent(row, &release);
        if (QMenu* menu = row->lastMenu()) {
            menu->hide();
            return Screenshot{menu, shots};
        }
    }
    return Screenshot{};
}

// The box the page asked with, photographed without the page as parent.
Screenshot askedShot(FoldersPageForShots& shots) {
    if (shots.prompts.messages().isEmpty()) return Screenshot{};
    MessageRequest asked = shots.prompts.messages().back();
    asked.parent = nullptr;
    return messageBoxShot(asked);
}

}  // namespace

// The mounted Backup folder.
NIMBORA_SCREENSHOT(folders_row_menu) {
    return rowMenuShot(7);
}

NIMBORA_SCREENSHOT(folders_row_menu_not_mounted) {
    return rowMenuShot(0);
}

NIMBORA_SCREENSHOT(folders_row_menu_cloudifying) {
    return rowMenuShot(3);
}

NIMBORA_SCREENSHOT(folders_remove_question) {
    FoldersPageForShots shots;
    shots.page->onSingleClicked(FakeCore::sampleUuid(7));
    shots.prompts.answer(QMessageBox::Cancel);
    shots.page->onUncloudifyButtonClicked();
    return askedShot(shots);
}

// The core refuses the plain unmount of a folder in use.
NIMBORA_SCREENSHOT(folders_force_deactivate_question) {
    FoldersPageForShots shots;
    shots.core.setAnswer(QStringLiteral("unmount"), false);
    shots.prompts.answer(QMessageBox::Cancel);
    shots.page->onDeactivate(FakeCore::sampleUuid(7));
    return askedShot(shots);
}

NIMBORA_SCREENSHOT(folders_page_menu) {
    auto shots = std::make_shared<FoldersPageForShots>();
    return Screenshot{shots->page->pageMenu(), shots};
}

}  // namespace nimbora::test
