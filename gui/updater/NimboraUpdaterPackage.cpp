// The offered update's package: its download, its check and the hand-over to the installer.
#include "gui/bridge/GuiLog.h"
#include "gui/updater/NimboraUpdater.h"

namespace nimbora {

struct NimboraUpdater::PackageWork {};

void NimboraUpdater::PackageWorkDeleter::operator()(PackageWork* work) const {
    delete work;
}

void NimboraUpdater::downloadUpdate() {
    logInfo() << "NimboraUpdater: the package download is not built yet";
}

bool NimboraUpdater::verifyDownloadedPackage(bool showError) {
    (void)showError;
    return false;
}

void NimboraUpdater::onDownloadError() {}

bool NimboraUpdater::checkPackage(QString* problem) {
    if (problem) {
        *problem = tr("The update package could not be checked.");
    }
    return false;
}

bool NimboraUpdater::startInstaller(QString* problem) {
    if (problem) {
        *problem = tr("The update could not be installed.");
    }
    return false;
}

}  // namespace nimbora
