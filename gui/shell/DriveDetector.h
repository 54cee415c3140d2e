// Tells when a new removable drive is mounted: it watches the mount table (/proc/self/mountinfo,
// which signals a change as an exceptional condition on its descriptor) and, at each change,
// emits the mount point of every mount that is new under one of the drive folders (/media/$USER,
// /run/media/$USER and /mnt), in the table's order. Network file systems, the program's own
// drives (its FUSE mounts, and the mount points of the folder model's folders) and removals are
// not reported; malformed lines of the table are skipped.
//
// Threads: the GUI thread only; the signal is emitted there.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <memory>

namespace nimbora {

class FSModel;

class DriveDetector : public QObject {
    Q_OBJECT

  public:
    // The folders under which new mounts count as drives, for the current user.
    static QStringList defaultDriveFolders();

    // Reads the table once (mounts there now are not new) and starts watching it. `model` must
    // outlive this object.
    explicit DriveDetector(const FSModel& model, QStringList driveFolders = defaultDriveFolders(),
                           QString mountTable = QStringLiteral("/proc/self/mountinfo"),
                           QObject* parent = nullptr);
    ~DriveDetector() override;

    // Reads the table now and reports what is new (the watch calls it at each change).
    void rescan();

  signals:
    // A new drive's mount point (the table's escapes decoded).
    void windowDriveNotification(QString drive);

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace nimbora
