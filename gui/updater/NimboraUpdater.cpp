/*
 * Runs update checks as a chain of callbacks: the feed is fetched, then its signature, and only
 * bytes that verify are parsed and compared with the running build. A newer release becomes
 * offered_ and leads to a package already on disk, a silent download or a viewer, depending on
 * visibility_. fetch_ holds the one running request and feedBytes_ carries the feed from the first
 * callback to the second. checkTimer_ starts later checks.
 */
#include "gui/updater/NimboraUpdater.h"

#include <QMessageBox>

#include "gui/bridge/GuiLog.h"
#include "gui/shell/BuildVersion.h"
#include "gui/shell/WebRequests.h"
#include "gui/updater/AptInstaller.h"
#include "gui/updater/CappedFetch.h"
#include "gui/updater/FeedSignature.h"
#include "gui/updater/NimboraUpdaterViewer.h"
#include "gui/updater/UpdateFeed.h"
#include "gui/updater/VersionControl.h"

namespace nimbora {

NimboraUpdater::NimboraUpdater(const ShellContext& context, std::unique_ptr<Installer> installer,
                               QObject* parent)
    : NimboraUpdater(context, std::move(installer), UpdateSettings::read(), parent) {}

// feedAddress_ is read from settings_, not from the parameter, which has been moved from by then;
// this relies on settings_ being declared before it. It is a separate copy because redirects
// change it while settings_ stays constant.
NimboraUpdater::NimboraUpdater(const ShellContext& context, std::unique_ptr<Installer> installer,
                               UpdateSettings settings, QObject* parent)
    : UpdaterApi(parent),
      context_(context),
      installer_(std::move(installer)),
      settings_(std::move(settings)),
      web_(std::make_unique<WebRequests>()),
      feedAddress_(settings_.feedAddress) {
    checkTimer_.setInterval(kDefaultIntervalMs);
    connect(&checkTimer_, &QTimer::timeout, this, &NimboraUpdater::checkForUpdates);
    connect(this, &NimboraUpdater::downloadUpdateSignal, this, &NimboraUpdater::downloadUpdate);
}

// The fetch goes first because it holds a reference to *web_. Viewers have no parent to delete
// them, so those still open are deleted here; a closed one has left a null pointer, and deleting
// that does nothing.
NimboraUpdater::~NimboraUpdater() {
    fetch_.reset();
    for (const QPointer<QWidget>& viewer : viewers_) {
        delete viewer.data();
    }
}

void NimboraUpdater::startListeningForUpdates(bool explicitCheck, int intervalMs) {
    visibility_ = explicitCheck;
    if (explicitCheck) {
        logInfo(LogCategory::Gui) << "NimboraUpdater: Explicitly checking for an update.";
    } else {
        logInfo(LogCategory::Gui) << "NimboraUpdater: Periodically checking update every "
                                  << intervalMs / 1000 << " seconds.";
        // An explicit check leaves periodic_ and the interval as they are, so once its feed is
        // read the timed checks go on at the earlier pace.
        periodic_ = true;
        checkTimer_.start(intervalMs);
    }
    checkForUpdates();
}

QString NimboraUpdater::offeredVersion() const {
    return offered_ ? offered_->version : QString();
}

void NimboraUpdater::checkForUpdates() {
    // The timer repeats, so it is stopped first: a timeout during a slow fetch would come back
    // here and cancel that fetch.
    checkTimer_.stop();
    if (fetch_) {
        logInfo(LogCategory::Gui)
            << "NimboraUpdater: There was xml update data being downloaded. Cancelling it.";
        fetch_.reset();
    }
    if (settings_.publicKey.isEmpty()) {
        // Without a key no feed could be trusted: nothing is fetched.
        logInfo(LogCategory::Gui)
            << "NimboraUpdater: This build has no update key; not checking for updates.";
        if (visibility_) {
            emit updateUnavailableSignal();
        }
        return;
    }
    requestFeed();
}

void NimboraUpdater::requestFeed() {
    feedBytes_.clear();
    fetch_ = std::make_unique<CappedFetch>(*web_, CappedFetch::kFeedLimit);
    connect(fetch_.get(), &CappedFetch::finished, this, &NimboraUpdater::onFeedFetched);
    if (!fetch_->start(feedAddress_)) {
        fetch_.reset();
        emit updateUnavailableSignal();
    }
}

void NimboraUpdater::onFeedFetched() {
    // Moved out of fetch_ so that the member is free for the signature's request, while `done`
    // keeps the result readable until this method returns.
    const std::unique_ptr<CappedFetch> done = std::move(fetch_);
    done->disconnect(this);
    if (!done->succeeded()) {
        feedFailed(done->error());
        return;
    }
    // Stored before the signature's address is built, so the signature is requested beside the
    // place the feed really came from.
    if (done->redirectsFollowed() > 0) {
        feedAddress_ = done->finalUrl();
        logInfo(LogCategory::Gui) << "NimboraUpdater: Found a redirection link - " << feedAddress_.toString();
    }
    logInfo(LogCategory::Gui)
        << "NimboraUpdater: Connection to update xml data feed established. Downloading the xml...";
    feedBytes_ = done->body();
    // Only the path gets the suffix, and a query stays behind it: a path "/feed.xml" becomes
    // "/feed.xml.sig".
    QUrl signatureAddress = feedAddress_;
    signatureAddress.setPath(feedAddress_.path() + QStringLiteral(".sig"));
    fetch_ = std::make_unique<CappedFetch>(*web_, CappedFetch::kFeedLimit);
    connect(fetch_.get(), &CappedFetch::finished, this, &NimboraUpdater::onSignatureFetched);
    if (!fetch_->start(signatureAddress)) {
        fetch_.reset();
        feedFailed(QStringLiteral("the signature's request could not start"));
    }
}

void NimboraUpdater::onSignatureFetched() {
    const std::unique_ptr<CappedFetch> done = std::move(fetch_);
    done->disconnect(this);
    if (!done->succeeded()) {
        feedFailed(QStringLiteral("signature: ") + done->error());
        return;
    }
    // Takes the feed out of the member, so its bytes are not kept after this check, whatever the
    // result.
    const QByteArray feed = std::exchange(feedBytes_, QByteArray());
    // The signature is checked over the bytes as received and before parsing, so the feed reader
    // never sees a feed that failed.
    if (!verifyFeedSignature(settings_.publicKey, feed, done->body())) {
        logWarning(LogCategory::Gui)
            << "NimboraUpdater: The feed's signature does not verify under the update key.";
        logInfo(LogCategory::Gui) << "NimboraUpdater: Error parsing xml feed";
        restartCheckTimer();
        return;
    }
    if (!parseFeed(feed)) {
        logInfo(LogCategory::Gui) << "NimboraUpdater: Error parsing xml feed";
        restartCheckTimer();
        return;
    }
    // The periodic checks go on after a feed was read, too.
    if (periodic_) restartCheckTimer();
}

void NimboraUpdater::feedFailed(const QString& error) {
    logInfo(LogCategory::Gui) << "NimboraUpdater: Feed download failed - " << error;
    restartCheckTimer();
}

// Reuses the last interval set: that of the latest periodic request, or 7200000 ms (two hours) if
// only explicit checks were made.
void NimboraUpdater::restartCheckTimer() {
    checkTimer_.start();
}

bool NimboraUpdater::parseFeed(const QByteArray& feed) {
    AvailableUpdate record;
    if (!readUpdateFeed(feed, &record)) {
        return false;
    }
    return offerUpdate(record);
}

MessageRequest NimboraUpdater::currentVersionMessage(const QString& version) {
    MessageRequest request;
    request.icon = QMessageBox::Information;
    request.text = tr("You have the most current version of Nimbora!");
    request.informativeText = tr("Current version of nimbora is ") + version;
    request.buttons = QMessageBox::Ok;
    return request;
}

// True means the record was readable, not that something was offered: a release that is not newer
// also gives true. False makes onSignatureFetched() log a parsing error and restart the timer.
bool NimboraUpdater::offerUpdate(const AvailableUpdate& update) {
    QString problem;
    if (!update.isComplete(&problem)) {
        logInfo(LogCategory::Gui)
            << "NimboraUpdater: Nimbora encountered an error reading the xml data feed! (" << problem << ")";
        return false;
    }
    if (!VersionControl::isNewerVersion(update.version, buildVersionString())) {
        // A periodic check that finds nothing new stays silent; only an explicit one gets an
        // answer.
        if (visibility_) {
            emit updateUnavailableSignal();
            context_.prompts.ask(currentVersionMessage(update.version));
        }
        return true;
    }
    // Must be set before the next call, which compares the package on disk with offered_.
    offered_ = std::make_unique<AvailableUpdate>(update);
    // A matching package left from an earlier download is offered straight away, without fetching
    // it again. The false keeps a missing or different package from raising a question here.
    if (verifyDownloadedPackage(false)) {
        return true;
    }
    // A periodic check downloads first and asks later; an explicit one shows the viewer first and
    // downloads only when the user accepts.
    if (!visibility_) {
        emit downloadUpdateSignal();
    } else {
        emit updateAvailableSignal();
        showViewer(false);
    }
    return true;
}

// Only logs: offered_ is kept, so offeredVersion() still names the release that was put off.
void NimboraUpdater::cancelUpdate() {
    logInfo(LogCategory::Gui) << "NimboraUpdater: Cancelled current update.";
}

// The same viewer serves both stages, and `packageChecked` decides what accepting means. Before
// the download it emits downloadUpdateSignal, the signal the silent path uses too; afterwards it
// is passed on as installUpdateSignal, and nothing is installed here.
void NimboraUpdater::showViewer(bool packageChecked) {
    if (!offered_) {
        return;
    }
    auto* viewer = new NimboraUpdaterViewer(context_, *offered_);
    viewer->setAttribute(Qt::WA_DeleteOnClose);
    if (packageChecked) {
        connect(viewer, &NimboraUpdaterViewer::acceptUpdateSignal, this,
                &NimboraUpdater::installUpdateSignal);
        connect(viewer, &NimboraUpdaterViewer::cancelUpdateSignal, this, &NimboraUpdater::cancelUpdate);
    } else {
        connect(viewer, &NimboraUpdaterViewer::acceptUpdateSignal, this,
                &NimboraUpdater::downloadUpdateSignal);
    }
    // Viewers delete themselves on closing, which nulls their entries; dropping those here keeps
    // the list from growing with each offer.
    std::erase_if(viewers_, [](const QPointer<QWidget>& open) { return open.isNull(); });
    viewers_.emplace_back(viewer);
    viewer->show();
}

std::unique_ptr<UpdaterApi> createUpdater(const ShellContext& context) {
    return createUpdaterFor(context, UpdateSettings::read());
}

// Gives null for a build without a key, so callers must test the result before using it.
std::unique_ptr<UpdaterApi> createUpdaterFor(const ShellContext& context, UpdateSettings settings) {
    if (settings.publicKey.isEmpty()) {
        logInfo(LogCategory::Gui)
            << "NimboraUpdater: This build has no update key; it does not check for updates.";
        return nullptr;
    }
    return std::make_unique<NimboraUpdater>(context, std::make_unique<AptInstaller>(), std::move(settings));
}

}  // namespace nimbora
