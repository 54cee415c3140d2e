// The folder-type dialog (for one folder, for three, and for a shell library with Sync refused)
// and the main window's tab strip with the Folders tab selected and its bubble shown.
#include <QPointer>
#include <QToolButton>
#include <memory>

#include "gui/main/ReduxUITabHandler.h"
#include "gui/main/RxUIFolderTypeDialog.h"
#include "tests/gui/screenshots/Screenshots.h"
#include "tests/gui/support/FakeCore.h"

namespace nimbora::test {
namespace {

// A dialog over a fake core. The dialog deletes itself when closed, so it is held by a guarded
// pointer; the core only answers its constructor.
struct DialogForShots {
    DialogForShots(const QString& path, int count, const QString& libraryName) {
        core.setAnswer(QStringLiteral("libraryDisplayName"), libraryName);
        dialog = new RxUIFolderTypeDialog(core, path, count);
    }
    ~DialogForShots() { delete dialog.data(); }

    FakeCore core;
    QPointer<RxUIFolderTypeDialog> dialog;
};

Screenshot dialogShot(const QString& path, int count, const QString& libraryName = QString(),
                      const char* chosen = nullptr) {
    auto shots = std::make_shared<DialogForShots>(path, count, libraryName);
    if (chosen != nullptr) shots->dialog->findChild<QToolButton*>(QString::fromLatin1(chosen))->click();
    return Screenshot{shots->dialog.data(), shots};
}

}  // namespace

NIMBORA_SCREENSHOT(folder_type_dialog_one_folder) {
    return dialogShot(QStringLiteral("/home/user/Photos"), 1);
}

NIMBORA_SCREENSHOT(folder_type_dialog_three_folders) {
    return dialogShot(QString(), 3, QString(), "backupToolButton");
}

NIMBORA_SCREENSHOT(folder_type_dialog_library_sync_refused) {
    return dialogShot(QStringLiteral("/home/user/.config/Libraries/Pictures.library-ms"), 1,
                      QStringLiteral("Pictures"), "syncToolButton");
}

NIMBORA_SCREENSHOT(tab_strip_folders_selected) {
    auto strip = std::make_unique<ReduxUITabHandler>();
    strip->setTab(NimboraConstants::TabManage);
    strip->setNotifyCount(2);
    return Screenshot::of(std::move(strip));
}

}  // namespace nimbora::test
