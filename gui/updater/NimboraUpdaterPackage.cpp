// The offered update's package: its download into the private package folder, its check against
// the signed record (size, SHA-256 and MD5), and the hand-over to the installer.
#include <QFileInfo>
#include <QMessageBox>
#include <QPointer>

#include "gui/bridge/GuiLog.h"
#include "gui/shell/BuildVersion.h"
#include "gui/shell/NimboraConstants.h"
#include "gui/updater/DownloadManager.h"
#include "gui/updater/NimboraUpdater.h"
#include "gui/updater/PackageDigests.h"
#include "gui/updater/PackageFolder.h"
#include "gui/updater/UpdateHandOver.h"

namespace nimbora {

// Made at the run's first package step (the first offer, download or hand-over), which first
// removes what earlier runs left in the folder: nothing of this run is there yet.
struct NimboraUpdater::PackageWork {
    explicit PackageWork(const QString& folder) : handOver(PackageFolder(folder)) {
        removePackageLeftovers(folder);
    }

    // The running download; it deletes itself after its last signal.
    QPointer<DownloadManager> download;
    UpdateHandOver handOver;
};

void NimboraUpdater::PackageWorkDeleter::operator()(PackageWork* work) const {
    if (work && work->download) delete work->download.data();
    delete work;
}

namespace {

SignedPackage signedPackageOf(const AvailableUpdate& update) {
    return SignedPackage{update.size, update.md5Sum, update.sha256};
}

}  // namespace

void NimboraUpdater::downloadUpdate() {
    if (!offered_) {
        logInfo(LogCategory::Gui) << "NimboraUpdater: Trying to download with invalid proposedUpdate data";
        return;
    }
    if (!package_) package_.reset(new PackageWork(settings_.packageFolder));
    // A new request replaces an earlier download (which may be the one reporting now): it no
    // longer reports here and goes, with its temporary file, once control is back in the loop.
    if (package_->download) {
        package_->download->disconnect(this);
        package_->download->deleteLater();
    }
    auto* manager =
        new DownloadManager(offered_->downloadUrl(), offered_->size, PackageFolder(settings_.packageFolder));
    connect(manager, &DownloadManager::downloadFinishedSignal, this,
            [this] { verifyDownloadedPackage(true); });
    connect(manager, &DownloadManager::downloadErrorSignal, this, &NimboraUpdater::onDownloadError);
    package_->download = manager;
    manager->start(visibility_);
}

bool NimboraUpdater::verifyDownloadedPackage(bool showError) {
    if (!offered_) return false;
    if (!package_) package_.reset(new PackageWork(settings_.packageFolder));
    QString problem;
    const std::optional<OpenPackageFolder> folder =
        PackageFolder(settings_.packageFolder).open(false, &problem);
    bool absent = !folder && !QFileInfo::exists(settings_.packageFolder);
    std::optional<PackageDigests> digests;
    if (folder) digests = digestPackage(*folder, &problem, &absent);
    if (absent) {
        logInfo(LogCategory::Gui) << "NimboraUpdater: There is no existing update package.";
        return false;
    }
    if (!digests) {
        logWarning(LogCategory::Gui) << "NimboraUpdater: " << problem;
        if (!folder) return false;
    } else {
        logInfo(LogCategory::Gui) << "NimboraUpdater: Found a valid update package.\n"
                                  << "               From XML  - " << offered_->md5Sum << "\n"
                                  << "               From data - " << digests->md5;
        const SignedPackage record = signedPackageOf(*offered_);
        if (matchesSigned(*digests, record.size, record.md5, record.sha256, &problem)) {
            logInfo(LogCategory::Gui) << "NimboraUpdater: HashSum from xml and downloaded data matches!";
            emit updateAvailableSignal();
            // In an explicit check the user accepted the offer before the download.
            if (visibility_ && showError) {
                emit installUpdateSignal();
            } else {
                showViewer(true);
            }
            return true;
        }
        logWarning(LogCategory::Gui) << "NimboraUpdater: " << problem;
    }
    logInfo(LogCategory::Gui)
        << "NimboraUpdater: Found an invalid update package - hashsum doesn't match. Deleting it...";
    folder->removePackage();
    if (showError) onDownloadError();
    return false;
}

MessageRequest NimboraUpdater::retryQuestion() {
    MessageRequest question;
    question.icon = QMessageBox::Information;
    question.text = tr("Downloading update failed! Would you like to try again?");
    question.informativeText =
        tr("If this problem persists, please visit %1 and download the newest installer.")
            .arg(
                NimboraConstants::webAddress({NimboraConstants::HostRole::WebSite, "/downloads"}).toString());
    question.buttons = QMessageBox::Yes | QMessageBox::No;
    question.defaultButton = QMessageBox::Yes;
    return question;
}

void NimboraUpdater::onDownloadError() {
    if (!visibility_) return;
    if (context_.prompts.ask(retryQuestion()) == QMessageBox::Yes) emit downloadUpdateSignal();
}

bool NimboraUpdater::checkPackage(QString* problem) {
    QString ignored;
    if (!problem) problem = &ignored;
    if (!offered_) {
        *problem = tr("There is no update on offer.");
        return false;
    }
    if (!offerStillNewer(offered_->version, buildVersionString(), problem)) {
        logWarning(LogCategory::Gui) << "NimboraUpdater: " << *problem;
        return false;
    }
    if (!package_) package_.reset(new PackageWork(settings_.packageFolder));
    if (!package_->handOver.check(signedPackageOf(*offered_), problem)) {
        logWarning(LogCategory::Gui) << "NimboraUpdater: the update package was refused: " << *problem;
        return false;
    }
    return true;
}

bool NimboraUpdater::startInstaller(QString* problem) {
    QString ignored;
    if (!problem) problem = &ignored;
    if (!installer_ || !package_) {
        *problem = tr("The update package was not checked.");
        return false;
    }
    return package_->handOver.start(*installer_, problem);
}

}  // namespace nimbora
