// The GUI's one door to the core. Every window, task and controller of the GUI reaches the core,
// the current user record and the core's signals through a CoreApi handed to it by its creator:
// the program hands out a BridgeCoreApi (the real core), the GUI's tests a fake. Callers connect to
// the signals by function pointer.
//
// Threads: the calls are blocking and may be made from any thread unless a line says otherwise;
// signals emitted on other threads reach GUI receivers through queued connections. Without a
// started core every call answers the empty or false value that CoreInterface documents.
#pragma once

#include <QByteArray>
#include <QEvent>
#include <QObject>
#include <QString>
#include <optional>

#include "gui/bridge/AuthResults.h"
#include "gui/bridge/CoreInterface.h"
#include "gui/bridge/LoginCredentials.h"
#include "gui/bridge/RegistrationInfo.h"

namespace nimbora {

class CoreApi : public QObject {
    Q_OBJECT

  public:
    using CoreState = CoreInterface::CoreState;
    using CoreStateCallBackArguments = CoreInterface::CoreStateCallBackArguments;
    using FileSystemState = CoreInterface::FileSystemState;
    using MountedFS = CoreInterface::MountedFS;
    using MountedFileSystems = CoreInterface::MountedFileSystems;
    using SearchResults = CoreInterface::SearchResults;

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
    void mountedFSListChanged(CoreInterface::MountedFileSystems folders);
    void mountStateChange(CoreInterface::CoreState state, QString uuid);
    void mountFailed(QString uuid, QString message);
    void cloudifyStateChange(CoreInterface::CoreState state,
                             CoreInterface::CoreStateCallBackArguments arguments);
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
