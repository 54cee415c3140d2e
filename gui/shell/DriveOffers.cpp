#include "gui/shell/DriveOffers.h"

#include <QDir>
#include <QFileInfo>

#include "gui/bridge/GuiLog.h"
#include "gui/shell/ExternalDriveHandler.h"
#include "gui/shell/GuiSettings.h"
#include "gui/shell/NimboraConstants.h"

namespace nimbora {
namespace {

// Why `path` cannot be offered as a drive, or an empty text when it can. The path may come from
// any process of the user, so it must name an existing folder by an absolute path, and not the
// system's root by any spelling.
QString refusalOf(const QString& path) {
    if (path.isEmpty()) return QStringLiteral("no path");
    if (!QDir::isAbsolutePath(path)) return QStringLiteral("not an absolute path");
    // A tab would split the command that cloudifies it.
    if (path.contains(QLatin1Char('\t')) || path.contains(QChar(0)))
        return QStringLiteral("a tab or zero in the path");
    const QFileInfo info(path);
    if (!info.isDir()) return QStringLiteral("no folder there");
    if (info.canonicalFilePath() == QLatin1String("/")) return QStringLiteral("the root folder");
    return {};
}

}  // namespace

DriveOffers::DriveOffers(CommandContext commands, QObject* parent)
    : QObject(parent), commands_(std::move(commands)) {}

DriveOffers::~DriveOffers() {
    // The windows have no parent: those still open go with their offers.
    for (const QPointer<ExternalDriveHandler>& window : windows_) delete window.data();
}

void DriveOffers::onExternalDriveDetectedEvent(const QString& path) {
    const QString refusal = refusalOf(path);
    if (!refusal.isEmpty()) {
        logInfo(LogCategory::Gui) << "DriveOffers: not offering \"" << path << "\": " << refusal;
        return;
    }
    if (!GuiSettings::readsOne(QString::fromLatin1(NimboraConstants::kDetectExternal))) {
        logInfo(LogCategory::Gui) << "DriveOffers: drive offers are off; not offering " << path;
        return;
    }
    const QString drive = QDir::cleanPath(path);
    logInfo(LogCategory::Gui) << "DriveOffers: offering " << drive;

    auto* window = new ExternalDriveHandler();
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setDrivePath(drive);
    // Each window cloudifies the drive it names, and only once.
    connect(
        window, &ExternalDriveHandler::confirm, this,
        [this, drive] {
            logInfo(LogCategory::Gui) << "DriveOffers: cloudifying drive " << drive;
            startBackgroundCommand(commands_, QStringLiteral("-cloudifyThis"), {drive});
        },
        Qt::SingleShotConnection);
    windows_.removeAll(nullptr);
    windows_.append(window);
    window->show();
    window->raise();
}

QList<ExternalDriveHandler*> DriveOffers::openWindows() const {
    QList<ExternalDriveHandler*> open;
    for (const QPointer<ExternalDriveHandler>& window : windows_) {
        if (window && window->isVisible()) open.append(window.data());
    }
    return open;
}

}  // namespace nimbora
