// The GUI's one door to the core. Every window, task and controller of the GUI reaches the core,
// the current user record and the core's signals through a CoreApi handed to it by its creator:
// the program hands out CoreInterface (the real core), the GUI's tests a fake. Callers connect to
// the signals by function pointer.
//
// Threads: the calls are blocking and may be made from any thread unless a line says otherwise;
// signals emitted on other threads reach GUI receivers through queued connections. Without a
// started core every call answers the empty or false value that CoreInterface documents.
#pragma once

#include <QByteArray>
#include <QEvent>
#include <QMap>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QVector>
#include <optional>
#include <string>

#include "core/runtime/FilesystemInfo.h"
#include "gui/bridge/AuthResults.h"
#include "gui/bridge/LoginCredentials.h"
#include "gui/bridge/RegistrationInfo.h"

namespace nimbora {

class CoreApi : public QObject {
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

    // A folder's state, the core's own values: 0 not mounted, 1 mounted, 2 cloudified for a share
    // link, 3 cloudified as a Zededuvi folder, 4 being removed, 5 removed, 6 cloudified as a Sync or
    // Backup folder.
    using FileSystemState = ::nimbora::FileSystemState;
    // One core message's arguments, key to value, in key order.
    using CoreStateCallBackArguments = QMap<QString, QString>;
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
    // One path a search found (its local path, UTF-8) and whether the folder's tree holds a folder
    // there: the kind is known without the path, which a folder not mounted does not have.
    struct SearchResult {
        std::string path;
        bool folder = false;

        friend bool operator==(const SearchResult&, const SearchResult&) = default;
    };
    using SearchResults = QVector<SearchResult>;
    // The code of a cloudify that made the folder but left files of it out; the done report
    // counts them in "failedFiles".
    static constexpr int kCloudifyFilesFailed = 8;

    explicit CoreApi(QObject* parent = nullptr) : QObject(parent) {}
    ~CoreApi() override = default;

    // Start and stop (GUI thread).
    virtual bool initialize() = 0;
    virtual bool shutdown(bool forced) = 0;
    virtual void setClientVersion(const QString& version) = 0;
    virtual int getPendingWorkCount() = 0;
    // "NimboraCore " and the core's build date and time.
    virtual QString coreVersion() = 0;

    // Folders.
    // Runs the whole cloudify job of `command` ("-cloudify", "-sync", "-backup") on this thread.
    virtual void cloudifying(const QString& path, const QString& command) = 0;
    virtual bool addSentFilesystem(const QString& link, const QString& target) = 0;
    // The share link of a local folder path.
    virtual QString getSendThisReqLink1(const QString& path) = 0;
    // The share link of a folder given by its uuid; `path` names it in the log and the signals.
    virtual QString getSendThisReqLink2(const QString& uuid, const QString& path) = 0;
    virtual bool mount(const QString& uuid) = 0;
    virtual bool unmount(const QString& uuid, bool forced) = 0;
    virtual void removeFilesystem(const QString& uuid) = 0;
    virtual void pauseCloudification(const QString& uuid) = 0;
    virtual void cancelCloudification(const QString& uuid) = 0;
    virtual void changeMountPoint(const QString& uuid, const QString& path) = 0;
    virtual MountedFileSystems getMountedFileSystems() = 0;
    virtual QString getAccountId() = 0;
    // This machine's id: a folder whose originUUID equals it was made here.
    virtual QString getCurrentUser() = 0;
    virtual QString resolveDroppedPath(const QByteArray& itemList) = 0;
    // The display name of the shell library at `path`; "" when it is no library (or empty).
    virtual QString libraryDisplayName(const QString& path) = 0;
    // What the open folder `folderKey` holds whose names hold the words of `term`; none when the
    // folder is not open.
    virtual SearchResults searchFiles(const QString& folderKey, const QString& term) = 0;
    virtual quint64 getDiskCacheSize() = 0;
    virtual void setDiskCacheSize(quint64 bytes) = 0;
    virtual void clearDiskCache() = 0;
    // The bytes still free on the file system of the block cache's folder (also before the core
    // has started); nullopt when it cannot be read.
    virtual std::optional<quint64> getCacheFreeSpace() = 0;

    // Accounts.
    virtual QString getClientId() = 0;
    virtual QString hashPassword(const QString& password, const QString& email) = 0;
    virtual NimboraConstants::AuthResults signIn(const LoginCredentials& credentials) = 0;

    // The current user record (User).
    virtual void setLoginInfo(const LoginCredentials& credentials) = 0;
    // Starts a login task; its result arrives as loginStatus. False, starting nothing, without
    // an e-mail and password hash.
    virtual bool login() = 0;
    virtual void resetUser(bool keepIdentity) = 0;
    virtual LoginCredentials getLoginInfo() = 0;
    virtual void setSignupInfo(const RegistrationInfo& info) = 0;
    // Starts a registration task; its result arrives as registerStatus.
    virtual bool signup() = 0;
    virtual RegistrationInfo getSignupInfo() = 0;
    virtual QString getEmail() = 0;
    virtual bool isSocialUser() = 0;

    // Emits showUISignal (the "-openWindow" command, on a pool thread).
    void emitShowUISignal() { emit showUISignal(); }

  signals:
    void loginStatus(NimboraConstants::AuthResults result);
    void registerStatus(NimboraConstants::AuthResults result);
    void mountedFSListChanged(CoreApi::MountedFileSystems folders);
    void mountStateChange(CoreApi::CoreState state, QString uuid);
    // After mountStateChange of state 12: the folder's mount failed or its sync stopped, with the
    // core's "message" (the reason and what to do).
    void mountFailed(QString uuid, QString message);
    void cloudifyStateChange(CoreApi::CoreState state, CoreApi::CoreStateCallBackArguments arguments);
    void uploadInitiatedSignal(QString path, QString command);
    void cloudifyFailSignal(QString path, int code);
    void mountPointChanged(QString uuid, QString mountPoint);
    void shareLinkInitiated();
    void shareLinkSignal(QString path, QString link);
    void addingSentFilesystem();
    void doneAddingSentFilesystem(bool done);
    void showUISignal();
    void externalDriveDetectedEvent(QString path);

  protected:
    // An ExternalDriveDetectedEvent (type 1003) posted to this object emits
    // externalDriveDetectedEvent with its path, on this object's thread.
    void customEvent(QEvent* event) override;
};

}  // namespace nimbora

Q_DECLARE_METATYPE(nimbora::CoreApi::MountedFS)
Q_DECLARE_METATYPE(nimbora::CoreApi::SearchResult)
