// The CoreApi of the program: every call goes to CoreInterface::instance() or User::instance(), and
// CoreInterface's signals come out again as this object's, on the thread that emitted them.
//
// Make it on the GUI thread (it makes CoreInterface there when it is the first to ask) and keep it
// until the core has stopped: the core's threads emit through it.
#pragma once

#include "gui/bridge/CoreApi.h"

namespace nimbora {

class BridgeCoreApi : public CoreApi {
    Q_OBJECT

  public:
    explicit BridgeCoreApi(QObject* parent = nullptr);

    BridgeCoreApi(const BridgeCoreApi&) = delete;
    BridgeCoreApi& operator=(const BridgeCoreApi&) = delete;

    bool initialize() override;
    bool shutdown(bool forced) override;
    void setClientVersion(const QString& version) override;
    int getPendingWorkCount() override;
    QString coreVersion() override;

    void cloudifying(const QString& path, const QString& command) override;
    bool addSentFilesystem(const QString& link, const QString& target) override;
    QString getSendThisReqLink1(const QString& path) override;
    QString getSendThisReqLink2(const QString& uuid, const QString& path) override;
    bool mount(const QString& uuid) override;
    bool unmount(const QString& uuid, bool forced) override;
    void removeFilesystem(const QString& uuid) override;
    void pauseCloudification(const QString& uuid) override;
    void cancelCloudification(const QString& uuid) override;
    void changeMountPoint(const QString& uuid, const QString& path) override;
    MountedFileSystems getMountedFileSystems() override;
    QString getAccountId() override;
    QString getCurrentUser() override;
    QString resolveDroppedPath(const QByteArray& itemList) override;
    QString libraryDisplayName(const QString& path) override;
    SearchResults searchFiles(const QString& folderKey, const QString& term) override;
    quint64 getDiskCacheSize() override;
    void setDiskCacheSize(quint64 bytes) override;
    void clearDiskCache() override;
    std::optional<quint64> getCacheFreeSpace() override;

    QString getClientId() override;
    QString hashPassword(const QString& password, const QString& email) override;
    NimboraConstants::AuthResults signIn(const LoginCredentials& credentials) override;

    void setLoginInfo(const LoginCredentials& credentials) override;
    bool login() override;
    void resetUser(bool keepIdentity) override;
    LoginCredentials getLoginInfo() override;
    void setSignupInfo(const RegistrationInfo& info) override;
    bool signup() override;
    RegistrationInfo getSignupInfo() override;
    QString getEmail() override;
    bool isSocialUser() override;
};

}  // namespace nimbora
