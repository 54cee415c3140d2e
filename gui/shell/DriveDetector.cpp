#include "gui/shell/DriveDetector.h"

namespace nimbora {

struct DriveDetector::State {};

QStringList DriveDetector::defaultDriveFolders() {
    return {};
}
DriveDetector::DriveDetector(const FSModel&, QStringList, QString, QObject* parent)
    : QObject(parent), state_(std::make_unique<State>()) {}
DriveDetector::~DriveDetector() = default;
void DriveDetector::rescan() {}

}  // namespace nimbora
