// The process-wide store of the signed-in account: its identity and secrets, a small map of text
// values and the store's own block store "config". The size accounting of the local block cache is
// CacheUsage's; the store forwards to it.
//
// Sign-in (SignIn.cpp) and account creation (AccountCreation.cpp) fill the account; they reach
// the account configuration through AccountConfigOperations.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "core/runtime/SafeSingleton.h"

namespace nimbora {

class AccountConfigOperations;
class CacheManager;
class ConnectionPool;

// Results of ConfigStore::signIn.
inline constexpr int kSignedIn = 0;
inline constexpr int kSignInNoConnection = 4;
inline constexpr int kSignInRefused = 5;  // unknown e-mail, login refused, no data key

// Results of ConfigStore::createAccount.
inline constexpr int kAccountCreated = 0;
inline constexpr int kRegistrationNotAllowed = 1;  // the service's code below 256 (not 10); a refused name
inline constexpr int kUserAlreadyExists = 2;       // codes 10 and 1001
inline constexpr int kEmailNotFound = 3;           // code 1000
inline constexpr int kRegistrationFailed = 6;      // 9999, another code of 256 or more, no random key

// What sign-in and account creation draw on. An empty member stands for the default: the process
// pool, RAND_bytes and generateUuidString.
struct AccountSources {
    // Where sign-in, its clock measurement and account creation lease their connections.
    ConnectionPool* pool = nullptr;
    // Fills the new account's data key; false when the generator fails.
    std::function<bool(std::span<std::uint8_t>)> randomBytes;
    // The new account's user uuid.
    std::function<std::string()> newUuid;
};

// SafeSingleton<ConfigStore>::instance() is the one store; it is never destroyed. Any thread may
// call it.
//
// Lock order where two are held: signInMutex_ before accountMutex_.
class ConfigStore {
  public:
    ~ConfigStore();
    ConfigStore(const ConfigStore&) = delete;
    ConfigStore& operator=(const ConfigStore&) = delete;

    // Loads the index of the "config" block store on the caller's thread; the core start calls it
    // before the "cache" store's load is started.
    void loadConfigCache();

    // The local block cache's limit and usage: CacheUsage's, see there.
    std::uint64_t getCacheSizeLimit() const;
    std::uint64_t getCacheUsage() const;
    std::int64_t addCacheUsage(std::int64_t amount);
    std::int64_t getFreeCacheSpace();
    std::uint64_t setCacheSize(std::uint64_t newLimit);

    // Copies of the account's texts; empty until a sign-in or an account creation.
    std::string getUserUuid() const;
    std::string getSocialToken() const;
    std::string getDataKey() const;          // 32 bytes
    std::string getChallengeSecret() const;  // 64 hex digits

    // Text values by key (under storeMutex_). getValue gives "" for an absent key and does not
    // add it; removeValue of an absent key does nothing.
    void setValue(const std::string& key, const std::string& value);
    std::string getValue(const std::string& key);
    void removeValue(const std::string& key);

    // The uuid made when the store was created, naming this running program to the server.
    std::string getClientInstanceId() const { return clientInstanceId_; }
    // The current sync host ("name" or "name:port").
    std::string getSyncHost() const;

    // Signs in: looks the user uuid up by e-mail, stores the account's uuid, password hash,
    // challenge secret (hex SHA-256 of SHA-256 of the hash) and social token, logs in with the
    // challenge, unwraps the data key, creates the default folders when an account was created
    // since the last sign-in, measures the server clock and synchronises the configuration on
    // its own connection. kSignedIn, kSignInNoConnection (nothing changed) or kSignInRefused.
    // `socialToken` is "" for an e-mail sign-in; one holding ":" or a line break is refused before
    // anything is sent. One sign-in at a time (signInMutex_).
    int signIn(std::string email, std::string passwordHash, std::string socialToken);

    // Registers a new account with "CREATE-USER:": a new data key and user uuid, the verifiers and
    // wrapped keys of the password and of the two answers, and the encrypted configuration. On
    // success keeps that encrypted configuration in configCache() and marks the account new for
    // the next sign-in. Returns one of the createAccount results above. A first or last name
    // holding ":" or a line break is refused (kRegistrationNotAllowed) before anything is made or
    // sent.
    int createAccount(const std::string& email, const std::string& password, const std::string& firstName,
                      const std::string& lastName, std::int32_t question1, std::int32_t question2,
                      const std::string& answer1, const std::string& answer2);

    // The account configuration that sign-in and account creation call; until one is set, one
    // without folder records (makeEmptyAccountConfig). Set before a sign-in starts.
    void setAccountConfigOperations(std::shared_ptr<AccountConfigOperations> operations);
    // Replaces what sign-in and account creation draw on (tests); `sources.pool` must outlive
    // their use.
    void setAccountSources(AccountSources sources);
    // Empties the account's texts and clears the new-account mark (tests).
    void resetAccountForTesting();

    // The store's own block store "config".
    CacheManager& configCache() { return *configCache_; }

  private:
    friend class SafeSingleton<ConfigStore>;
    ConfigStore();

    std::shared_ptr<AccountConfigOperations> accountConfig() const;
    // accountSources_ with its defaults filled in.
    AccountSources accountSources() const;

    // A copy of one of the account's texts, taken under accountMutex_.
    std::string accountText(const std::string& field) const;

    std::map<std::string, std::string> values_;        // guarded by storeMutex_
    const std::unique_ptr<CacheManager> configCache_;  // "config"; its own locks

    // The account, written by sign-in and account creation; guarded by accountMutex_.
    std::string userUuid_;
    std::string socialToken_;      // "" for an e-mail sign-in
    std::string challengeSecret_;  // 64 hex digits
    std::string passwordHash_;
    std::string configBlockKey_;  // 64 hex digits naming the configuration block in configCache_
    std::string dataKey_;         // 32 bytes
    bool newAccount_ = false;     // from an account creation until the next sign-in; accountMutex_
    const std::string clientInstanceId_;
    std::shared_ptr<AccountConfigOperations> accountConfig_;  // guarded by accountMutex_; never null
    AccountSources accountSources_;                           // guarded by accountMutex_

    std::recursive_mutex storeMutex_;
    std::mutex signInMutex_;
    mutable std::mutex accountMutex_;
};

}  // namespace nimbora
