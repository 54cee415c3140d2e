/*
 * Keeps the account's texts, a key-value map and the installed callbacks behind mutexes, and hands
 * other work on: cache accounting to the CacheUsage singleton, configuration work to the installed
 * AccountConfigOperations. Callbacks and operations are set first and used later; each use copies
 * the object under accountMutex_, releases the mutex and only then calls it. The account texts
 * read here stay empty until sign-in or account creation fills them, and the folder logs and
 * record store are withheld until then.
 */
#include "core/session/ConfigStore.h"

#include <openssl/rand.h>

#include <utility>

#include "core/blockstore/CacheManager.h"
#include "core/blockstore/CacheUsage.h"
#include "core/runtime/Log.h"
#include "core/runtime/UuidGenerator.h"
#include "core/session/AccountConfigOperations.h"
#include "core/session/ApiBootstrap.h"
#include "core/session/ConnectionPool.h"
#include "core/session/FolderRecords.h"
#include "core/session/ServerConnection.h"

namespace nimbora {
namespace {

CacheUsage* usage() {
    return SafeSingleton<CacheUsage>::instance();
}

}  // namespace

// The texts, the value map and the folder maps start empty. `CoreMessage::FilesystemListChanged` carries the
// records from now on.
ConfigStore::ConfigStore()
    : configCache_(std::make_unique<CacheManager>("config")),
      clientInstanceId_(generateUuidString()),
      accountConfig_(makeEmptyAccountConfig()) {
    setMountedFilesystemMapBuilder(buildMountedFilesystemMap);
}

// Defined here because the unique_ptr members need the complete CacheManager and ServerConnection
// types, which the header only declares.
ConfigStore::~ConfigStore() = default;

void ConfigStore::loadConfigCache() {
    configCache_->loadConfig();
}

std::uint64_t ConfigStore::getCacheSizeLimit() const {
    return usage()->getCacheSizeLimit();
}
std::uint64_t ConfigStore::getCacheUsage() const {
    return usage()->getCacheUsage();
}
std::int64_t ConfigStore::addCacheUsage(std::int64_t amount) {
    return usage()->addCacheUsage(amount);
}
std::int64_t ConfigStore::getFreeCacheSpace() {
    return usage()->getFreeCacheSpace();
}
std::uint64_t ConfigStore::setCacheSize(std::uint64_t newLimit) {
    return usage()->setCacheSize(newLimit);
}

// Takes the member by reference so that the copy is made while the lock is held; the return value
// is built before the guard is released. accountMutex_ is not recursive, so a caller must not
// already hold it.
std::string ConfigStore::accountText(const std::string& field) const {
    std::lock_guard account(accountMutex_);
    return field;
}

std::string ConfigStore::getUserUuid() const {
    return accountText(userUuid_);
}
std::string ConfigStore::getSocialToken() const {
    return accountText(socialToken_);
}
std::string ConfigStore::getDataKey() const {
    return accountText(dataKey_);
}
std::string ConfigStore::getChallengeSecret() const {
    return accountText(challengeSecret_);
}

void ConfigStore::setValue(const std::string& key, const std::string& value) {
    std::lock_guard store(storeMutex_);
    values_[key] = value;
}

// Uses find, since operator[] would insert an empty entry for an absent key. A stored empty text
// and an absent key give the same result.
std::string ConfigStore::getValue(const std::string& key) {
    std::lock_guard store(storeMutex_);
    const auto found = values_.find(key);
    return found == values_.end() ? std::string() : found->second;
}

void ConfigStore::removeValue(const std::string& key) {
    std::lock_guard store(storeMutex_);
    values_.erase(key);
}

std::string ConfigStore::getSyncHost() const {
    return syncHost();
}

void ConfigStore::setAccountConfigOperations(std::shared_ptr<AccountConfigOperations> operations) {
    std::lock_guard account(accountMutex_);
    // Null is swapped for the empty configuration, which lets the forwarding methods dereference
    // accountConfig() unchecked.
    accountConfig_ = operations ? std::move(operations) : makeEmptyAccountConfig();
}

std::shared_ptr<AccountConfigOperations> ConfigStore::accountConfig() const {
    std::lock_guard account(accountMutex_);
    return accountConfig_;
}

// Ownership of the lock passes to the caller, who holds it until the returned object goes out of
// scope. The mutex is recursive, so the same thread may lock it again meanwhile.
std::unique_lock<std::recursive_mutex> ConfigStore::lockConfigSync() {
    return std::unique_lock(configSyncMutex_);
}

// The temporary shared_ptr keeps the operations alive until the call returns, even if another
// thread installs a replacement meanwhile. accountMutex_ is already free by then, so the
// operations may use the account getters.
void ConfigStore::syncConfig(ServerConnection* connection, std::string_view text, bool force) {
    accountConfig()->syncConfig(connection, text, force);
}

std::string ConfigStore::storeConfig() {
    return accountConfig()->storeConfig();
}

void ConfigStore::saveConfig() {
    storeConfig();
}

void ConfigStore::reloadMountedManifests() {
    accountConfig()->reloadMountedManifests();
}

std::string ConfigStore::getSendThisLink(const std::string& target) {
    SendLinkBuilder builder;
    {
        std::lock_guard account(accountMutex_);
        // Copied so that the builder runs without accountMutex_; one that calls getUserUuid()
        // would otherwise deadlock.
        builder = sendLinkBuilder_;
    }
    if (!builder) {
        logWarning(LogCategory::Session) << "No send link can be made: the folder trees are not set up";
        return {};
    }
    return builder(target);
}

void ConfigStore::setSendLinkBuilder(SendLinkBuilder builder) {
    std::lock_guard account(accountMutex_);
    sendLinkBuilder_ = std::move(builder);
}

void ConfigStore::setAccountSources(AccountSources sources) {
    std::lock_guard account(accountMutex_);
    accountSources_ = std::move(sources);
}

// Defaults go into the copy, member by member, and accountSources_ itself stays as it was set.
// With only randomBytes set, for instance, the result still has the process pool and
// generateUuidString.
AccountSources ConfigStore::accountSources() const {
    AccountSources sources;
    {
        std::lock_guard account(accountMutex_);
        sources = accountSources_;
    }
    if (sources.pool == nullptr) sources.pool = &ConnectionPool::processPool();
    if (!sources.randomBytes) {
        sources.randomBytes = [](std::span<std::uint8_t> bytes) {
            // Compared with 1 because RAND_bytes can also return -1, which would convert to true.
            return RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) == 1;
        };
    }
    if (!sources.newUuid) sources.newUuid = generateUuidString;
    return sources;
}

std::optional<FolderLogs> ConfigStore::accountFolderLogs() {
    if (getUserUuid().empty() || getDataKey().empty()) return std::nullopt;
    // The lambdas capture this and read the account at the time they are called, so no copy of the
    // uuid or key is fixed here.
    return FolderLogs(FolderLogs::defaultRoot(),
                      {[this] { return getUserUuid(); }, [this] { return getDataKey(); }});
}

std::optional<UuidRecordStore> ConfigStore::accountRecordStore() {
    if (getUserUuid().empty() || getDataKey().empty()) return std::nullopt;
    return UuidRecordStore(UuidRecordStore::defaultRoot(),
                           {[this] { return getUserUuid(); }, [this] { return getDataKey(); }});
}

// The broadcast lock is released before accountMutex_ is taken, so the two are never held
// together. Text values, folder records and installed callbacks are left alone.
void ConfigStore::resetAccountForTesting() {
    {
        std::lock_guard broadcasts(broadcastMutex_);
        broadcastConnection_.reset();
    }
    std::lock_guard account(accountMutex_);
    userUuid_.clear();
    socialToken_.clear();
    challengeSecret_.clear();
    passwordHash_.clear();
    configBlockKey_.clear();
    dataKey_.clear();
    newAccount_ = false;
}

}  // namespace nimbora
