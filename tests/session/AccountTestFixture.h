// Shared set-up of the login, sign-in, account-creation and server-clock tests: a local service
// per test (SessionTest), a connection pool of the test's own whose connections point at it, and
// the recording account configuration installed in the configuration store. The store's account
// is cleared before and after each test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/runtime/SafeSingleton.h"
#include "core/runtime/TimeUtils.h"
#include "core/session/ConfigStore.h"
#include "core/session/ConnectionPool.h"
#include "core/session/ServerConnection.h"
#include "tests/session/RecordingAccountConfig.h"
#include "tests/session/SessionTestFixture.h"
#include "tests/support/stores/StoreTestSupport.h"

namespace nimbora::test {

class AccountTest : public SessionTest {
  protected:
    void SetUp() override {
        SessionTest::SetUp();
        savedOffset_ = serverClockOffset.load();
        pool_ = std::make_unique<ConnectionPool>([this] { return apiConnection(); });
        store().resetAccountForTesting();
        store().setAccountSources({pool_.get(), {}, {}});
        useConfiguration("");
    }

    // Installs a new recording account configuration whose storeConfig gives `configuration`.
    void useConfiguration(const std::string& configuration) {
        recording_ = std::make_shared<RecordingAccountConfig>(configuration);
        store().setAccountConfigOperations(recording_);
    }

    void TearDown() override {
        store().setAccountSources({});
        store().setAccountConfigOperations(makeEmptyAccountConfig());
        store().resetAccountForTesting();
        pool_.reset();
        serverClockOffset = savedOffset_;
        SessionTest::TearDown();
    }

    static ConfigStore& store() { return *SafeSingleton<ConfigStore>::instance(); }

    // A new account on the service whose password hash (V1) is `passwordHash`.
    SeededAccount seed(const std::string& passwordHash = "password hash") {
        return service_->seedAccount("account" + std::to_string(++accounts_) + "@example.com", passwordHash);
    }

    // Seeds an account and signs in as it; the sign-in must succeed.
    SeededAccount signInSeeded() {
        const SeededAccount account = seed();
        EXPECT_EQ(store().signIn(account.email, account.passwordHash, ""), kSignedIn);
        return account;
    }

    // The connections the service accepted after connection `since`, in order, and what the
    // client sent on each.
    std::vector<std::vector<std::string>> sentPerConnection(int since) const {
        std::vector<std::vector<std::string>> sent;
        for (const TranscriptConnection& connection : service_->transcripts(since)) {
            sent.push_back(connection.texts("in"));
        }
        return sent;
    }

    // The fields of a line split at every ":", empty ones kept.
    static std::vector<std::string> fieldsOf(const std::string& line) {
        std::vector<std::string> fields;
        std::size_t start = 0;
        for (std::size_t colon; (colon = line.find(':', start)) != std::string::npos; start = colon + 1) {
            fields.push_back(line.substr(start, colon - start));
        }
        fields.push_back(line.substr(start));
        return fields;
    }

    std::unique_ptr<ConnectionPool> pool_;
    std::shared_ptr<RecordingAccountConfig> recording_;

  private:
    std::int64_t savedOffset_ = 0;
    int accounts_ = 0;
};

}  // namespace nimbora::test
