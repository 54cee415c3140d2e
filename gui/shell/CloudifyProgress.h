// The tray's handling of cloudify progress: the core's cloudify states become one ProgressInfo per
// report (for the main window), tray notifications, and the resume list, the cloudifies that have
// not finished, which is kept in the settings ("resume") and started again after the next login.
//
// The core reports on its own threads; onCloudifyStateChange posts each report to this object as a
// CloudifyEvent, so that all handling runs on the GUI thread in the order of the reports.
//
// Threads: the GUI thread, but onCloudifyStateChange may be called from any thread.
#pragma once

#include <QObject>
#include <QStringList>

#include "gui/bridge/CoreApi.h"
#include "gui/shell/BackgroundCommands.h"
#include "gui/shell/NimboraConstants.h"

namespace nimbora {

class CloudifyEvent;
class FSModel;
class TrayIcon;

class CloudifyProgress : public QObject {
    Q_OBJECT

  public:
    // `commands` carries the core (mounts, the folder list) and the channel the resumed
    // cloudifies are sent through; all must outlive this object.
    CloudifyProgress(CommandContext commands, FSModel& model, TrayIcon& trayIcon, QObject* parent = nullptr);
    ~CloudifyProgress() override;

    // A core cloudify state: states 2 to 7 are posted to this object as a CloudifyEvent, every
    // other state is ignored. Any thread.
    void onCloudifyStateChange(CoreApi::CoreState state, CoreApi::CoreStateCallBackArguments arguments);
    // A refused cloudify (the refusal code of the core): a tray notification. A cloudify that left
    // files out (CoreApi::kCloudifyFilesFailed) is notified by its done report instead.
    void handleCloudifyFail(const QString& path, int code);
    // A folder's mount failed, or its sync stopped while it was mounted: notified with the core's
    // message (the reason and what to do).
    void onMountFailed(const QString& uuid, const QString& message);

    // One report, as delivered: emits cloudifyProgressInfo, keeps the resume list and notifies.
    void cloudifyEvent(const CloudifyEvent& event);

    // The unfinished cloudifies seen since the start: a type letter ("i", "s", "b") and the
    // folder's start path each.
    const QStringList& resumeList() const { return resume_; }
    // Stores the resume list as the array "resume", each entry as it is (removed when the list
    // is empty).
    void saveResumeList();
    // Starts every stored entry again as a background command and removes the stored array. An
    // entry stored in the older form, every "/" as "?", is read with "/"; an empty entry ends the
    // list and keeps the array.
    void resumeCloudifies();

  signals:
    void cloudifyProgressInfo(NimboraConstants::ProgressInfo info);
    // A folder's cloudify started: the main window should show.
    void cloudifyStarted();

  protected:
    void customEvent(QEvent* event) override;

  private:
    // After a done report: mounts the folder, notifies (a warning when `failedFiles` files could
    // not be uploaded, else the success) and refills the folder model.
    void completeCloudify(const QString& uuid, const QString& startPath, const QString& name,
                          quint64 failedFiles);

    CommandContext commands_;
    FSModel& model_;
    TrayIcon& trayIcon_;
    QStringList resume_;
};

}  // namespace nimbora
