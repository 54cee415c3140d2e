// The self-updater as the tray controller sees it: it checks the update feed now and then, offers
// a newer release, and hands over to its checked installer package. The program's comes from
// ShellParts::updater; the GUI's tests hand out a scripted one.
//
// Threads: the GUI thread only; the signals are emitted there.
#pragma once

#include <QObject>
#include <QString>

namespace nimbora {

class UpdaterApi : public QObject {
    Q_OBJECT

  public:
    explicit UpdaterApi(QObject* parent = nullptr) : QObject(parent) {}
    ~UpdaterApi() override = default;

    // Checks the feed now and then every `intervalMs` milliseconds; `explicitCheck` when the user
    // asked for this check.
    virtual void startListeningForUpdates(bool explicitCheck, int intervalMs) = 0;
    // The version of the release on offer; empty when there is none.
    virtual QString offeredVersion() const = 0;
    // Whether the downloaded package is there and passes its check; `problem` (shown to the user
    // as it is) says why not.
    virtual bool checkPackage(QString* problem) = 0;
    // Starts the checked package's installer as a process of its own; `problem` says why it could
    // not start.
    virtual bool startInstaller(QString* problem) = 0;

  signals:
    // A newer release is on offer.
    void updateAvailableSignal();
    // An explicit check found nothing newer, or its feed request could not start.
    void updateUnavailableSignal();
    // The user chose to install it now, in the updater's own window.
    void installUpdateSignal();
};

}  // namespace nimbora
