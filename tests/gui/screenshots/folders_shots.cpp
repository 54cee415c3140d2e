// The folders page's pop-up menus: a mounted folder's row menu and the page menu.
#include <QCoreApplication>
#include <QMenu>
#include <QMouseEvent>
#include <memory>

#include "gui/main/ReduxUIFoldersWidget.h"
#include "gui/main/RxUIFolder.h"
#include "tests/gui/screenshots/FoldersPageForShots.h"
#include "tests/gui/screenshots/Screenshots.h"

namespace nimbora::test {

NIMBORA_SCREENSHOT(folders_row_menu) {
    auto shots = std::make_shared<FoldersPageForShots>();
    // A right click on the mounted Backup folder's row builds its menu.
    for (RxUIFolder* row : shots->page->findChildren<RxUIFolder*>()) {
        if (row->uuid() != FakeCore::sampleUuid(7)) continue;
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

NIMBORA_SCREENSHOT(folders_page_menu) {
    auto shots = std::make_shared<FoldersPageForShots>();
    return Screenshot{shots->page->pageMenu(), shots};
}

}  // namespace nimbora::test
