// The self-updater: checks the signed update feed now and then (periodic) or when the user asks
// (explicit), offers a newer release in an update viewer, downloads and checks its package and
// hands the checked package to an Installer when the tray controller asks.
//
// A check fetches the feed and its detached Ed25519 signature (the feed's address with ".sig"
// appended), each over HTTPS with at most 1 MiB and at most five redirects, each to https on the
// feed's host and port (a followed feed redirect becomes the feed address for later checks). Only a
// feed whose exact bytes verify under the build's public key is read; without a key nothing is
// fetched. A failed fetch or an unreadable feed starts the check timer again; so does a read feed
// once periodic checks were asked for.
//
// Threads: the GUI thread only.
#pragma once

#include <QByteArray>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <memory>
#include <vector>

#include "gui/shell/ShellParts.h"
#include "gui/shell/UpdaterApi.h"
#include "gui/updater/AvailableUpdate.h"
#include "gui/updater/Installer.h"
#include "gui/updater/UpdateSettings.h"

namespace nimbora {

class CappedFetch;
class WebRequests;

class NimboraUpdater : public UpdaterApi {
    Q_OBJECT

  public:
    static constexpr int kDefaultIntervalMs = 7200000;

    // The answer to an explicit check that found no newer release than `version`.
    static MessageRequest currentVersionMessage(const QString& version);
    // The question after a failed download: Yes downloads again.
    static MessageRequest retryQuestion();

    // With the build's settings (UpdateSettings::read).
    NimboraUpdater(const ShellContext& context, std::unique_ptr<Installer> installer,
                   QObject* parent = nullptr);
    NimboraUpdater(const ShellContext& context, std::unique_ptr<Installer> installer, UpdateSettings settings,
                   QObject* parent = nullptr);
    ~NimboraUpdater() override;

    // UpdaterApi.
    void startListeningForUpdates(bool explicitCheck, int intervalMs) override;
    QString offeredVersion() const override;
    bool checkPackage(QString* problem) override;
    bool startInstaller(QString* problem) override;

    // The newest offer; null until a feed offered a newer release.
    const AvailableUpdate* offeredUpdate() const { return offered_.get(); }
    // Where the next check fetches the feed.
    QUrl feedAddress() const { return feedAddress_; }
    const UpdateSettings& settings() const { return settings_; }
    // Whether a check is fetching the feed or its signature.
    bool isChecking() const { return fetch_ != nullptr; }
    // Whether a timed check is due (after a failed check).
    bool isCheckTimerActive() const { return checkTimer_.isActive(); }
    // Whether the last startListeningForUpdates asked for an explicit check.
    bool isVisible() const { return visibility_; }

  signals:
    // Downloads the offered package (connected to downloadUpdate).
    void downloadUpdateSignal();

  public slots:
    // Fetches the feed now; a running fetch is aborted first.
    void checkForUpdates();
    // The package of the offered update: downloaded into the package folder, with the download
    // window in an explicit check.
    void downloadUpdate();
    // Checks the package in the folder against the offered update and, when it matches, offers it;
    // `showError` also asks whether to download it again when it does not. True when it matched.
    bool verifyDownloadedPackage(bool showError = true);
    // The download failed: the package is deleted; in an explicit check the user may retry.
    void onDownloadError();
    // The user put the offer off ("Not Now").
    void cancelUpdate();

  private:
    void requestFeed();
    void onFeedFetched();
    void onSignatureFetched();
    void feedFailed(const QString& error);
    void restartCheckTimer();
    bool parseFeed(const QByteArray& feed);
    bool offerUpdate(const AvailableUpdate& update);
    // Shows a new viewer of the offered update: accepting downloads the package, or, once it has
    // been checked (`packageChecked`), installs it.
    void showViewer(bool packageChecked);

    const ShellContext& context_;
    std::unique_ptr<Installer> installer_;
    const UpdateSettings settings_;
    std::unique_ptr<WebRequests> web_;
    std::unique_ptr<AvailableUpdate> offered_;
    QUrl feedAddress_;
    std::unique_ptr<CappedFetch> fetch_;  // the running feed or signature fetch
    QByteArray feedBytes_;                // the fetched feed, waiting for its signature
    bool visibility_ = false;
    QTimer checkTimer_;
    // Periodic checks were asked for: every check ends with the timer started.
    bool periodic_ = false;
    std::vector<QPointer<QWidget>> viewers_;

    // The download and the hand-over (NimboraUpdaterPackage.cpp, which also deletes it).
    struct PackageWork;
    struct PackageWorkDeleter {
        void operator()(PackageWork* work) const;
    };
    std::unique_ptr<PackageWork, PackageWorkDeleter> package_;
};

// The program's updater: the build's settings and the system's package installer. None for a
// build without an update key, which could trust no feed (the about box then offers no check).
std::unique_ptr<UpdaterApi> createUpdater(const ShellContext& context);
std::unique_ptr<UpdaterApi> createUpdaterFor(const ShellContext& context, UpdateSettings settings);

}  // namespace nimbora
