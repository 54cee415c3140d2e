// The GUI's one way to the core: a process-wide QObject that starts and stops the core, offers a
// method per core operation the GUI needs (each a plain blocking call on the caller's thread, with
// a fixed answer while there is no core), and turns the core's messages into signals.
//
// Calling order: instance() and initialize() on the GUI thread first; then any call from any
// thread; shutdown() last, on the GUI thread. Signals emitted on other threads (core threads, pool
// threads, the coalescing thread) reach receivers in the GUI thread through queued connections,
// which is why initialize() registers every argument type as a metatype.
#pragma once

#include <QByteArray>
#include <QEvent>
#include <QList>
#include <QMap>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QVector>
#include <atomic>
#include <map>
#include <string>

#include "core/runtime/FilesystemInfo.h"
#include "gui/bridge/AuthResults.h"

namespace nimbora {

class CloudifyMessageQHandler;
class NimboraCoreUIInterface;
struct LoginCredentials;
struct RegistrationInfo;

class CoreInterface : public QObject {
    Q_OBJECT

  public:
    // The core messages as the GUI sees them (numbers without a name have no effect).
    enum CoreState : qint32 {
        SyncActive = 0,
        SyncIdle = 1,
        CloudifyStarting = 2,
        CloudifyScanning = 3,
        CloudifyProgress = 4,
        CloudifyPaused = 5,
        CloudifyDone = 6,
        CloudifyCancelled = 7,
        Mounted = 10,
        Unmounted = 11,
        MountFailed = 12,
        FilesystemsChanged = 15,
        ConnectionQuality0 = 19,
        ConnectionQuality1 = 20,
        ConnectionQuality2 = 21,
        ConnectionQuality3 = 22,
        ConnectionQuality4 = 23,
        MountPointChanged = 25,
    };
    Q_ENUM(CoreState)

    enum ConnectionQuality : qint32 {
        ConnectionLost = 0,
        ConnectionPoor = 1,
        ConnectionFair = 2,
        ConnectionGood = 3,
        ConnectionExcellent = 4,
    };
    Q_ENUM(ConnectionQuality)

    // A folder's state, the core's own values: 0 not mounted, 1 mounted, 2 cloudified for a share
    // link, 3 cloudified as a Zededuvi folder, 4 being removed, 5 removed, 6 cloudified as a Sync or
    // Backup folder.
    using FileSystemState = ::nimbora::FileSystemState;
    // One core message's arguments, key to value, in key order.
    using CoreStateCallBackArguments = QMap<QString, QString>;
    // One core message held for the coalescing thread.
    struct CloudifyMessage {
        CoreState state = SyncActive;
        CoreStateCallBackArguments arguments;
    };
    // The GUI's copy of one folder record of the core's configuration store, texts decoded from
    // UTF-8.
    struct MountedFS {
        QString description;  // the folder's display name
        // Where the folder is mounted on this computer; empty when it was never mounted here.
        QString mountPoint;
        QString localPath;
        QString uuid;
        QString ownerUUID;      // the owning account
        QString originUUID;     // the machine id of the computer the folder was made on
        quint64 size = 0;       // bytes of all its files
        qint32 folderType = 0;  // 0 Zededuvi, 4 Sync, 5 Backup, others of the core's folder types
        FileSystemState state = FileSystemState_NotMounted;
        // The configuration did not mark the folder removed when the core read it.
        bool wasMounted = false;

        friend bool operator==(const MountedFS&, const MountedFS&) = default;
    };
    // Folder uuid to record, in uuid order (the folder list's order).
    using MountedFileSystems = QMap<QString, MountedFS>;
    // One stored version of a folder; registered for queued connections, filled by nothing yet.
    struct FilesystemVersion {
        QString versionId;
        quint64 time = 0;  // ms since 1970 UTC
        quint64 size = 0;  // bytes
    };
    using FilesystemVersionList = QList<FilesystemVersion>;
    // Matching local paths of a search, UTF-8.
    using SearchResults = QVector<std::string>;

    // The one instance, created on the first call (from the GUI thread, where it then lives) and
    // never destroyed.
    static CoreInterface* instance();

    // Starts the core once: caps the global thread pool at 5, registers the core callbacks,
    // starts the core, connects the task responses, starts the coalescing thread and registers
    // the metatypes. True at once when the core was started already; false when the start failed.
    bool initialize();
    // Unmounts every folder and stops the core. False, with the core still running, when a folder
    // refused and `forced` is false; true once the core is stopped (also without a core).
    bool shutdown(bool forced);

    // Account calls (pool threads). Results 0 to 4 of the core stay, 5 becomes 6 (authentication
    // failure), every other becomes 5 (unknown error); 5 without a core.
    NimboraConstants::AuthResults signIn(const LoginCredentials& credentials);
    NimboraConstants::AuthResults registerUser(const RegistrationInfo& registration);
    QString hashPassword(const QString& password, const QString& email);
    QString getAccountId();
    // This computer's machine id, the id a folder made here carries as its originUUID.
    QString getCurrentUser();
    void setClientVersion(const QString& version);
    // This run's client id: a braced random uuid made on the first call (of any thread); works
    // without a core.
    QString getClientId();
    // Emits showUISignal; works without a core.
    void emitShowUISignal();

    // Folder and file calls.
    // Asks for the folder's mount on a thread of the core's; true whatever the core answered.
    bool mount(const QString& uuid);
    bool unmount(const QString& uuid, bool forced);
    // Moves a folder's mount point: a mounted folder is unmounted (not forced), the path recorded
    // and the folder mounted again there. A refused unmount leaves it mounted where it is.
    void changeMountPoint(const QString& uuid, const QString& path);
    MountedFileSystems getMountedFileSystems();
    // The code of a cloudify that made the folder but left files of it out; the done report
    // counts them in "failedFiles".
    static constexpr int kCloudifyFilesFailed = 8;
    // Runs the cloudify job of `command` ("-cloudify", "-sync", "-backup") for `path` on the
    // calling thread; uploadInitiatedSignal before, cloudifyFailSignal with its code after: the
    // core's code when it is 0 to 6 or kCloudifyFilesFailed, else 99.
    void cloudifying(const QString& path, const QString& command);
    // Adds the folder behind a share link and mounts it; false when the core gave no folder.
    bool addSentFilesystem(const QString& link, const QString& target);
    // The share link of `path`; the signals name the path.
    QString getSendThisReqLink1(const QString& path);
    // The share link of the folder `uuid` (the core takes a local path there too); the log and the
    // signals name `path`.
    QString getSendThisReqLink2(const QString& uuid, const QString& path);
    void pauseCloudification(const QString& uuid);
    void cancelCloudification(const QString& uuid);
    void removeFilesystem(const QString& uuid);
    SearchResults searchFiles(const QString& folderUuid, const QString& term);
    QString resolveDroppedPath(const QByteArray& itemList);
    // The display name of the shell library at `path`, "" for anything else. A file read that
    // needs no started core.
    QString libraryDisplayName(const QString& path);
    int getPendingWorkCount();
    quint64 getDiskCacheSize();

    // The coalescing thread emits cloudifyStateChange through this.
    void emitCloudifyStateChange(CoreState state, const CoreStateCallBackArguments& arguments);

    // Conversions of the core's messages (texts through UTF-8).
    static CoreStateCallBackArguments toCallBackArguments(
        const std::map<std::string, std::string>& arguments);
    static MountedFS toMountedFS(const FilesystemInfo& record);
    static MountedFileSystems toMountedFileSystems(const std::map<std::string, FilesystemInfo>& folders);
    // The core's filesystem-list callback (message 15): emits mountedFSListChanged.
    static void coreFSCallBack(int message, std::map<std::string, FilesystemInfo> folders);

  signals:
    void connectionQualityChanged(CoreInterface::ConnectionQuality quality);
    void mountedFSListChanged(CoreInterface::MountedFileSystems folders);
    void synchStatusChanged(bool active);
    void alertMessage(QString message);
    void loginStatus(NimboraConstants::AuthResults result);
    void registerStatus(NimboraConstants::AuthResults result);
    void mountStateChange(CoreInterface::CoreState state, QString uuid);
    // After mountStateChange of state 12: the folder's mount failed or its sync stopped, with the
    // core's "message" (the reason and what to do).
    void mountFailed(QString uuid, QString message);
    void cloudifyStateChange(CoreInterface::CoreState state,
                             CoreInterface::CoreStateCallBackArguments arguments);
    void externalDriveDetectedEvent(QString path);
    void sendThisRequestEvent(QString link);
    void cloudifyFailSignal(QString path, int code);
    void shareLinkSignal(QString shown, QString link);
    void addingSentFilesystem();
    void doneAddingSentFilesystem(bool done);
    void mountPointChanged(QString uuid, QString mountPoint);
    void uploadInitiatedSignal(QString path, QString command);
    void shareLinkInitiated();
    void showUISignal();

  public slots:
    void clearDiskCache();
    void setDiskCacheSize(quint64 bytes);
    // The state table: turns one core message into the signal of its state.
    void onCoreStateChange(CoreInterface::CoreState state,
                           CoreInterface::CoreStateCallBackArguments arguments);
    void onFSCoreChange(CoreInterface::CoreState state, CoreInterface::MountedFileSystems folders);

  protected:
    void customEvent(QEvent* event) override;

  private:
    CoreInterface() = default;

    // Null until initialize() creates it and again after a completed shutdown; read by calls on
    // any thread.
    std::atomic<NimboraCoreUIInterface*> core_{nullptr};
    // Made by initialize(), never deleted.
    std::atomic<CloudifyMessageQHandler*> messageHandler_{nullptr};
};

// The core's state callback (every message but 15), on the posting core thread: one message at a
// time, converted and passed to CoreInterface::onCoreStateChange.
void coreStateCallBack(int message, std::map<std::string, std::string> arguments);

}  // namespace nimbora

Q_DECLARE_METATYPE(nimbora::CoreInterface::FileSystemState)
Q_DECLARE_METATYPE(nimbora::CoreInterface::MountedFS)
Q_DECLARE_METATYPE(nimbora::CoreInterface::FilesystemVersion)
Q_DECLARE_METATYPE(std::string)
