// An account configuration that records what sign-in and account creation call of it, in order.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "core/runtime/SafeSingleton.h"
#include "core/session/AccountConfigOperations.h"
#include "core/session/ConfigStore.h"

namespace nimbora::test {

class RecordingAccountConfig final : public AccountConfigOperations {
  public:
    // storeConfig returns `configuration`.
    explicit RecordingAccountConfig(std::string configuration = {})
        : configuration_(std::move(configuration)) {}

    // One entry per call: "createDefaultFolders", "syncConfig <connection|none> '<text>' <force 0|1>",
    // "storeConfig <user uuid of the store at the call>".
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // The connection the last syncConfig was given.
    ServerConnection* lastSyncConnection() const {
        std::lock_guard lock(mutex_);
        return lastSyncConnection_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }

    void createDefaultFolders() override { record("createDefaultFolders"); }
    void syncConfig(ServerConnection* connection, std::string_view text, bool force) override {
        std::lock_guard lock(mutex_);
        lastSyncConnection_ = connection;
        calls_.push_back(std::string("syncConfig ") + (connection != nullptr ? "connection" : "none") + " '" +
                         std::string(text) + "' " + (force ? "1" : "0"));
    }
    std::string storeConfig() override {
        record("storeConfig " + SafeSingleton<ConfigStore>::instance()->getUserUuid());
        return configuration_;
    }

  private:
    void record(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }

    const std::string configuration_;
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;                  // guarded by mutex_
    ServerConnection* lastSyncConnection_ = nullptr;  // guarded by mutex_
};

}  // namespace nimbora::test
