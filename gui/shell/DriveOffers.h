// The offer to cloudify a newly attached drive: for each new drive (from the drive detector or an
// "-externalDrive" command) a window asks whether it should become a cloud folder, and "Yes!"
// cloudifies the drive that window names, once. Offers are made only while the setting
// DetectExternal reads 1, and only for an absolute path of an existing folder that is not the
// system's root.
//
// Threads: the GUI thread only.
#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include "gui/shell/BackgroundCommands.h"

namespace nimbora {

class ExternalDriveHandler;

class DriveOffers : public QObject {
    Q_OBJECT

  public:
    // The cloudify of an accepted drive goes through `commands` ("-cloudifyThis").
    explicit DriveOffers(CommandContext commands, QObject* parent = nullptr);
    ~DriveOffers() override;

    // A new drive at `path`: offered in a window of its own, or ignored (logged) as above.
    void onExternalDriveDetectedEvent(const QString& path);

    // The offer windows still open, oldest first.
    QList<ExternalDriveHandler*> openWindows() const;

  private:
    CommandContext commands_;
    QList<QPointer<ExternalDriveHandler>> windows_;
};

}  // namespace nimbora
