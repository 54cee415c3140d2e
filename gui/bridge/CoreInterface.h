// The GUI's one way to the core: the program's CoreApi, a process-wide QObject that starts and
// stops the core, answers each CoreApi call with a plain blocking call on the caller's thread (a
// fixed answer while there is no core), keeps the user record calls on User, and turns the core's
// messages into signals.
//
// Calling order: instance() and initialize() on the GUI thread first; then any call from any
// thread; shutdown() last, on the GUI thread. Signals emitted on other threads (core threads, pool
// threads, the coalescing thread) reach receivers in the GUI thread through queued connections,
// which is why initialize() registers every argument type as a metatype.
#pragma once

#include <QByteArray>
#include <QEvent>
#include <QList>
#include <QMetaType>
#include <QString>
#include <atomic>
#include <map>
#include <optional>
#include <string>

#include "core/runtime/FilesystemInfo.h"
#include "gui/bridge/AuthResults.h"
#include "gui/bridge/CoreApi.h"

namespace nimbora {

class CloudifyMessageQHandler;
class NimboraCoreUIInterface;
struct LoginCredentials;
struct RegistrationInfo;

class CoreInterface : public CoreApi {
    Q_OBJECT

  public:
    enum ConnectionQuality : qint32 {
        ConnectionLost = 0,
        ConnectionPoor = 1,
        ConnectionFair = 2,
        ConnectionGood = 3,
        ConnectionExcellent = 4,
    };
    Q_ENUM(ConnectionQuality)

    // One core message held for the coalescing thread.
    struct CloudifyMessage {
        CoreState state = SyncActive;
        CoreStateCallBackArguments arguments;
    };
    // One stored version of a folder; registered for queued connections, filled by nothing yet.
    struct FilesystemVersion {
        QString versionId;
        quint64 time = 0;  // ms since 1970 UTC
        quint64 size = 0;  // bytes
    };
    using FilesystemVersionList = QList<FilesystemVersion>;

    // The one instance, created on the first call (from the GUI thread, where it then lives) and
    // never destroyed.
    static CoreInterface* instance();

    // Starts the core once: caps the global thread pool at 5, registers the core callbacks,
    // starts the core, connects the task responses, starts the coalescing thread and registers
    // the metatypes. True at once when the core was started already; false when the start failed.
    bool initialize() override;
    // Unmounts every folder and stops the core. False, with the core still running, when a folder
    // refused and `forced` is false; true once the core is stopped (also without a core).
    bool shutdown(bool forced) override;
    void setClientVersion(const QString& version) override;
    int getPendingWorkCount() override;
    QString coreVersion() override;

    // Account calls (pool threads). Results 0 to 4 of the core stay, 5 becomes 6 (authentication
    // failure), every other becomes 5 (unknown error); 5 without a core.
    NimboraConstants::AuthResults signIn(const LoginCredentials& credentials) override;
    NimboraConstants::AuthResults registerUser(const RegistrationInfo& registration);
    QString hashPassword(const QString& password, const QString& email) override;
    QString getAccountId() override;
    // This computer's machine id, the id a folder made here carries as its originUUID.
    QString getCurrentUser() override;
    // This run's client id: a braced random uuid made on the first call (of any thread); works
    // without a core.
    QString getClientId() override;

    // The user record (User::instance()); these work without a core.
    void setLoginInfo(const LoginCredentials& credentials) override;
    bool login() override;
    void resetUser(bool keepIdentity) override;
    LoginCredentials getLoginInfo() override;
    void setSignupInfo(const RegistrationInfo& info) override;
    bool signup() override;
    RegistrationInfo getSignupInfo() override;
    QString getEmail() override;
    bool isSocialUser() override;

    // Folder and file calls.
    // Asks for the folder's mount on a thread of the core's; true whatever the core answered.
    bool mount(const QString& uuid) override;
    bool unmount(const QString& uuid, bool forced) override;
    // Moves a folder's mount point (the core's changeMountPoint): a mounted folder is unmounted
    // (not forced), the path recorded and the folder mounted again there. A refused unmount leaves
    // it mounted where it is.
    void changeMountPoint(const QString& uuid, const QString& path) override;
    MountedFileSystems getMountedFileSystems() override;
    // Runs the cloudify job of `command` ("-cloudify", "-sync", "-backup") for `path` on the
    // calling thread; uploadInitiatedSignal before, cloudifyFailSignal with its code after: the
    // core's code when it is 0 to 6 or kCloudifyFilesFailed, else 99.
    void cloudifying(const QString& path, const QString& command) override;
    // Adds the folder behind a share link and mounts it; false when the core gave no folder.
    bool addSentFilesystem(const QString& link, const QString& target) override;
    // The share link of `path`; the signals name the path.
    QString getSendThisReqLink1(const QString& path) override;
    // The share link of the folder `uuid` (the core takes a local path there too); the log and the
    // signals name `path`.
    QString getSendThisReqLink2(const QString& uuid, const QString& path) override;
    void pauseCloudification(const QString& uuid) override;
    void cancelCloudification(const QString& uuid) override;
    void removeFilesystem(const QString& uuid) override;
    SearchResults searchFiles(const QString& folderUuid, const QString& term) override;
    QString resolveDroppedPath(const QByteArray& itemList) override;
    // The display name of the shell library at `path`, "" for anything else. A file read that
    // needs no started core.
    QString libraryDisplayName(const QString& path) override;
    quint64 getDiskCacheSize() override;
    void setDiskCacheSize(quint64 bytes) override;
    void clearDiskCache() override;
    // Read also before the core has started.
    std::optional<quint64> getCacheFreeSpace() override;

    // The coalescing thread emits cloudifyStateChange through this.
    void emitCloudifyStateChange(CoreState state, const CoreStateCallBackArguments& arguments);

    // Conversions of the core's messages (texts through UTF-8).
    static CoreStateCallBackArguments toCallBackArguments(
        const std::map<std::string, std::string>& arguments);
    static MountedFS toMountedFS(const FilesystemInfo& record);
    static MountedFileSystems toMountedFileSystems(const std::map<std::string, FilesystemInfo>& folders);
    // The core's filesystem-list callback (`CoreMessage::FilesystemListChanged`): emits mountedFSListChanged.
    static void coreFSCallBack(int message, std::map<std::string, FilesystemInfo> folders);

  signals:
    // Beyond CoreApi's: the core's connection quality and sync activity, and the events the
    // application shell posts.
    void connectionQualityChanged(CoreInterface::ConnectionQuality quality);
    void synchStatusChanged(bool active);
    void alertMessage(QString message);
    void sendThisRequestEvent(QString link);

  public slots:
    // The state table: turns one core message into the signal of its state.
    void onCoreStateChange(CoreApi::CoreState state, CoreApi::CoreStateCallBackArguments arguments);
    void onFSCoreChange(CoreApi::CoreState state, CoreApi::MountedFileSystems folders);

  protected:
    // A SendThisRequestEvent emits sendThisRequestEvent; the rest as CoreApi's.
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
Q_DECLARE_METATYPE(nimbora::CoreInterface::FilesystemVersion)
Q_DECLARE_METATYPE(std::string)
