/*
 * Adapts the CoreApi interface to two process-wide objects, one for the core and one for the
 * account data. Calls go inward through two small accessors, with arguments and results passed on
 * unchanged; the core's version and the cache's free space come from core functions instead.
 * Signals go outward through connections made once, in the constructor. The class declares no
 * fields, so what one call sets and another reads is held behind those objects.
 */
#include "gui/bridge/BridgeCoreApi.h"

#include <string>

#include "core/facade/CoreEntry.h"
#include "core/facade/DiskSpace.h"
#include "gui/bridge/User.h"

namespace nimbora {
namespace {

// Looked up on each call instead of kept in a field. The pointer is dereferenced unchecked, so
// instance() has to yield an object.
CoreInterface& bridge() {
    return *CoreInterface::instance();
}

User& user() {
    return *User::instance();
}

}  // namespace

BridgeCoreApi::BridgeCoreApi(QObject* parent) : CoreApi(parent) {
    // Direct: the signal leaves this object on the thread that emitted CoreInterface's, as it would
    // leave CoreInterface; receivers of other threads still get it queued.
    CoreInterface* const core = CoreInterface::instance();
    // An automatic connection would queue a signal emitted on another thread until this object's
    // event loop ran. Direct relaying also keeps the order in which CoreInterface emits.
    const Qt::ConnectionType direct = Qt::DirectConnection;
    connect(core, &CoreInterface::loginStatus, this, &CoreApi::loginStatus, direct);
    connect(core, &CoreInterface::registerStatus, this, &CoreApi::registerStatus, direct);
    connect(core, &CoreInterface::mountedFSListChanged, this, &CoreApi::mountedFSListChanged, direct);
    connect(core, &CoreInterface::mountStateChange, this, &CoreApi::mountStateChange, direct);
    connect(core, &CoreInterface::mountFailed, this, &CoreApi::mountFailed, direct);
    // CloudifyMessageQHandler hands over a cycle's progress before its queued messages; relaying
    // at once preserves that sequence.
    connect(core, &CoreInterface::cloudifyStateChange, this, &CoreApi::cloudifyStateChange, direct);
    connect(core, &CoreInterface::uploadInitiatedSignal, this, &CoreApi::uploadInitiatedSignal, direct);
    connect(core, &CoreInterface::cloudifyFailSignal, this, &CoreApi::cloudifyFailSignal, direct);
    connect(core, &CoreInterface::mountPointChanged, this, &CoreApi::mountPointChanged, direct);
    connect(core, &CoreInterface::shareLinkInitiated, this, &CoreApi::shareLinkInitiated, direct);
    connect(core, &CoreInterface::shareLinkSignal, this, &CoreApi::shareLinkSignal, direct);
    connect(core, &CoreInterface::addingSentFilesystem, this, &CoreApi::addingSentFilesystem, direct);
    connect(core, &CoreInterface::doneAddingSentFilesystem, this, &CoreApi::doneAddingSentFilesystem, direct);
    connect(core, &CoreInterface::showUISignal, this, &CoreApi::showUISignal, direct);
    // ExternalDriveDetectedEvent exists to have this signal emitted on the GUI thread, and the
    // direct relay leaves it there.
    connect(core, &CoreInterface::externalDriveDetectedEvent, this, &CoreApi::externalDriveDetectedEvent,
            direct);
}

bool BridgeCoreApi::initialize() {
    return bridge().initialize();
}

bool BridgeCoreApi::shutdown(bool forced) {
    return bridge().shutdown(forced);
}

void BridgeCoreApi::setClientVersion(const QString& version) {
    bridge().setClientVersion(version);
}

int BridgeCoreApi::getPendingWorkCount() {
    return bridge().getPendingWorkCount();
}

// The local string keeps the bytes alive during the conversion, and the explicit size means that
// no terminating zero is searched for.
QString BridgeCoreApi::coreVersion() {
    const std::string version = coreVersionString();
    return QString::fromUtf8(version.data(), static_cast<qsizetype>(version.size()));
}

void BridgeCoreApi::cloudifying(const QString& path, const QString& command) {
    bridge().cloudifying(path, command);
}

bool BridgeCoreApi::addSentFilesystem(const QString& link, const QString& target) {
    return bridge().addSentFilesystem(link, target);
}

QString BridgeCoreApi::getSendThisReqLink1(const QString& path) {
    return bridge().getSendThisReqLink1(path);
}

// Both parameters are strings, so the compiler accepts them swapped: the uuid comes first, then
// the path.
QString BridgeCoreApi::getSendThisReqLink2(const QString& uuid, const QString& path) {
    return bridge().getSendThisReqLink2(uuid, path);
}

// The result is only the direct answer of the call. mountStateChange and mountFailed arrive
// separately through the constructor's connections, so connect receivers before calling.
bool BridgeCoreApi::mount(const QString& uuid) {
    return bridge().mount(uuid);
}

bool BridgeCoreApi::unmount(const QString& uuid, bool forced) {
    return bridge().unmount(uuid, forced);
}

void BridgeCoreApi::removeFilesystem(const QString& uuid) {
    bridge().removeFilesystem(uuid);
}

void BridgeCoreApi::pauseCloudification(const QString& uuid) {
    bridge().pauseCloudification(uuid);
}

void BridgeCoreApi::cancelCloudification(const QString& uuid) {
    bridge().cancelCloudification(uuid);
}

void BridgeCoreApi::changeMountPoint(const QString& uuid, const QString& path) {
    bridge().changeMountPoint(uuid, path);
}

CoreApi::MountedFileSystems BridgeCoreApi::getMountedFileSystems() {
    return bridge().getMountedFileSystems();
}

QString BridgeCoreApi::getAccountId() {
    return bridge().getAccountId();
}

// Asks CoreInterface, whereas getEmail() asks User; the two answers come from different objects.
QString BridgeCoreApi::getCurrentUser() {
    return bridge().getCurrentUser();
}

QString BridgeCoreApi::resolveDroppedPath(const QByteArray& itemList) {
    return bridge().resolveDroppedPath(itemList);
}

QString BridgeCoreApi::libraryDisplayName(const QString& path) {
    return bridge().libraryDisplayName(path);
}

CoreApi::SearchResults BridgeCoreApi::searchFiles(const QString& folderKey, const QString& term) {
    return bridge().searchFiles(folderKey, term);
}

quint64 BridgeCoreApi::getDiskCacheSize() {
    return bridge().getDiskCacheSize();
}

// Takes bytes, while the stored "cacheSize" setting is in GiB: 10 GiB has to arrive here as
// 10737418240.
void BridgeCoreApi::setDiskCacheSize(quint64 bytes) {
    bridge().setDiskCacheSize(bytes);
}

void BridgeCoreApi::clearDiskCache() {
    bridge().clearDiskCache();
}

// An empty result means that the free space is unknown, which callers must keep apart from 0, a
// full disk. The two 64-bit types may be distinct types of the same width, so the braces convert
// without loss.
std::optional<quint64> BridgeCoreApi::getCacheFreeSpace() {
    const std::optional<std::uint64_t> bytes = blockCacheFreeSpace();
    if (!bytes) return std::nullopt;
    return quint64{*bytes};
}

QString BridgeCoreApi::getClientId() {
    return bridge().getClientId();
}

QString BridgeCoreApi::hashPassword(const QString& password, const QString& email) {
    return bridge().hashPassword(password, email);
}

// Unlike login(), this takes the credentials as an argument and returns a detailed AuthResults
// instead of a bool; User is not called here.
NimboraConstants::AuthResults BridgeCoreApi::signIn(const LoginCredentials& credentials) {
    return bridge().signIn(credentials);
}

void BridgeCoreApi::setLoginInfo(const LoginCredentials& credentials) {
    user().setLoginInfo(credentials);
}

// Takes no credentials: setLoginInfo() passes them to the same User object, so call it first when
// they change.
bool BridgeCoreApi::login() {
    return user().login();
}

void BridgeCoreApi::resetUser(bool keepIdentity) {
    user().reset(keepIdentity);
}

LoginCredentials BridgeCoreApi::getLoginInfo() {
    return user().getLoginInfo();
}

void BridgeCoreApi::setSignupInfo(const RegistrationInfo& info) {
    user().setSignupInfo(info);
}

// Works like login(): the registration data reaches User beforehand, through setSignupInfo().
bool BridgeCoreApi::signup() {
    return user().signup();
}

RegistrationInfo BridgeCoreApi::getSignupInfo() {
    return user().getSignupInfo();
}

QString BridgeCoreApi::getEmail() {
    return user().getEmail();
}

bool BridgeCoreApi::isSocialUser() {
    return user().isSocialUser();
}

}  // namespace nimbora
