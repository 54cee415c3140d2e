// The tray icon's balloons: a folder refused for upload and a folder that failed to activate, as
// the cloudify progress shows them on the platform's tray icon.
#include <QApplication>
#include <QTest>
#include <memory>

#include "gui/shell/CloudifyProgress.h"
#include "gui/shell/FSModel.h"
#include "gui/shell/NimboraConstants.h"
#include "gui/shell/TrayIcon.h"
#include "tests/gui/screenshots/Screenshots.h"
#include "tests/gui/support/FakeCore.h"

namespace nimbora::test {
namespace {

constexpr int kBalloonWaitMs = 10000;

// The progress over the fake core's sample folders, on the tray icon of the virtual display.
struct BalloonsForShots {
    BalloonsForShots() {
        core.useSampleAccount();
        model.setMountedFileSystems(FakeCore::sampleFolders());
        icon.setIcon(QString::fromLatin1(NimboraConstants::kTrayIconIdle));
        icon.show();
    }

    FakeCore core;
    FSModel model;
    SystemTrayIcon icon;
    CloudifyProgress progress{CommandContext{&core, QString()}, model, icon};
};

// The balloon Qt shows for the icon's last message; none where the platform shows none.
Screenshot balloonShot(const std::shared_ptr<BalloonsForShots>& shots) {
    QWidget* balloon = nullptr;
    const bool shown = QTest::qWaitFor(
        [&] {
            for (QWidget* widget : QApplication::topLevelWidgets()) {
                if (widget->isVisible() && QByteArray(widget->metaObject()->className()) == "QBalloonTip")
                    balloon = widget;
            }
            return balloon != nullptr;
        },
        kBalloonWaitMs);
    return shown ? Screenshot{balloon, shots} : Screenshot{};
}

}  // namespace

NIMBORA_SCREENSHOT(tray_balloon_upload_refused) {
    auto shots = std::make_shared<BalloonsForShots>();
    if (!shots->icon.supportsMessages()) return Screenshot{};
    shots->progress.handleCloudifyFail(QStringLiteral("/home/user/Holiday Photos"), 3);
    return balloonShot(shots);
}

NIMBORA_SCREENSHOT(tray_balloon_activation_failed) {
    auto shots = std::make_shared<BalloonsForShots>();
    if (!shots->icon.supportsMessages()) return Screenshot{};
    shots->progress.onMountFailed(FakeCore::sampleUuid(7), QString());
    return balloonShot(shots);
}

}  // namespace nimbora::test
