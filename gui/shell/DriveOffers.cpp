#include "gui/shell/DriveOffers.h"

#include "gui/shell/ExternalDriveHandler.h"

namespace nimbora {

DriveOffers::DriveOffers(CommandContext commands, QObject* parent)
    : QObject(parent), commands_(std::move(commands)) {}
DriveOffers::~DriveOffers() = default;
void DriveOffers::onExternalDriveDetectedEvent(const QString&) {}
QList<ExternalDriveHandler*> DriveOffers::openWindows() const {
    return {};
}

}  // namespace nimbora
