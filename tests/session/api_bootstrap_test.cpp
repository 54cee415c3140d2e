// The one-time "/init" bootstrap that the first connection of a process runs.
#include <gtest/gtest.h>

#include <string>

#include "core/session/ApiBootstrap.h"
#include "core/session/ServerConnection.h"
#include "tests/session/SessionTestFixture.h"

namespace nimbora {
namespace {

const std::string kDefaultApi = "api.default.invalid";
const std::string kDefaultSync = "sync.default.invalid";

class ApiBootstrapTest : public test::SessionTest {
  protected:
    void SetUp() override {
        SessionTest::SetUp();
        // Defaults that reach nothing; the service's "/init" names its own listeners.
        defaults_ = std::make_unique<test::ScopedEnvironment>(std::map<std::string, std::string>{
            {"NIMBORA_API_HOST", kDefaultApi}, {"NIMBORA_SYNC_HOST", kDefaultSync}});
        resetNetworkingForTesting();
    }
    void TearDown() override {
        defaults_.reset();
        SessionTest::TearDown();
    }

    std::unique_ptr<test::ScopedEnvironment> defaults_;
};

TEST_F(ApiBootstrapTest, ValidInitSwitchesBothHostsBeforeTheFirstConnection) {
    EXPECT_EQ(apiHost(), kDefaultApi);
    EXPECT_EQ(syncHost(), kDefaultSync);
    auto first = apiConnection();
    EXPECT_EQ(apiHost(), service_->apiHost());
    EXPECT_EQ(syncHost(), service_->syncHost());
    EXPECT_EQ(first->host(), service_->apiHost()) << "the first connection already uses the new host";
    std::int64_t time = 0;
    EXPECT_TRUE(first->getServerTime(time));
    ServerConnection sync(syncHost());
    EXPECT_TRUE(sync.getServerTime(time));
}

TEST_F(ApiBootstrapTest, FailedSlowOrMalformedInitKeepsTheDefaultsForTheProcess) {
    struct Case {
        std::string mode;
        double delay;
    };
    // "slow" answers after 11 s, beyond the request's 10 s limit.
    for (const Case& c : {Case{"fail", 0}, Case{"malformed", 0}, Case{"slow", 11}}) {
        SCOPED_TRACE(c.mode);
        resetNetworkingForTesting();
        // Only the first request is spoilt: a second one would switch the hosts.
        service_->setInit(c.mode, c.delay, 1);
        auto first = apiConnection();
        EXPECT_EQ(apiHost(), kDefaultApi);
        EXPECT_EQ(syncHost(), kDefaultSync);
        EXPECT_EQ(first->host(), kDefaultApi);
        EXPECT_FALSE(first->connect());

        auto second = apiConnection();
        EXPECT_EQ(apiHost(), kDefaultApi) << "no second bootstrap request";
        EXPECT_EQ(second->host(), kDefaultApi);
    }
}

}  // namespace
}  // namespace nimbora
