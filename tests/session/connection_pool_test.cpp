// The pool of idle connections and the lease that lends them.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/session/ApiBootstrap.h"
#include "core/session/ConnectionPool.h"
#include "core/session/ServerConnection.h"
#include "core/session/ServerConnectionLease.h"
#include "tests/session/SessionTestFixture.h"

namespace nimbora {
namespace {

class ConnectionPoolTest : public test::SessionTest {
  protected:
    // A pool whose connections run on the test's clock.
    ConnectionPool pool_{[this] { return apiConnection(); }};
};

TEST_F(ConnectionPoolTest, LendsTheConnectionIdleLongestFirst) {
    ServerConnectionLease first(pool_);
    ServerConnectionLease second(pool_);
    ServerConnection* a = first.get();
    EXPECT_EQ(first.get(), a) << "get twice gives the same connection";
    ServerConnection* b = second.get();
    EXPECT_NE(a, b);

    first.release();
    second.release();
    EXPECT_EQ(pool_.idleCount(), 2u);
    {
        ServerConnectionLease again(pool_);
        EXPECT_EQ(again.get(), a) << "released first, lent first";
        ServerConnectionLease next(pool_);
        EXPECT_EQ(next.get(), b);
        ServerConnectionLease unused(pool_);  // never asked: takes nothing
    }
    EXPECT_EQ(pool_.size(), 2u);
    EXPECT_EQ(pool_.idleCount(), 2u);

    // The block above gave b back before a (leases end in reverse order): b is lent first now.
    {
        ServerConnectionLease x(pool_);
        ServerConnectionLease y(pool_);
        EXPECT_EQ(x.get(), b);
        EXPECT_EQ(y.get(), a);
        y.release();
        x.release();
    }
    ServerConnectionLease z(pool_);
    EXPECT_EQ(z.get(), a);
}

TEST_F(ConnectionPoolTest, FailedConnectionComesBackClosedAndReconnectsForTheNextBorrower) {
    logIn(*ServerConnectionLease(pool_).get());
    ServerConnection* used = nullptr;
    {
        ServerConnectionLease lease(pool_);
        used = lease.get();
        service_->hookFail("TIME", 2, "close");
        EXPECT_EQ(lease.get()->sendCommand("TIME"), kNetworkError);
    }
    ServerConnectionLease lease(pool_);
    ASSERT_EQ(lease.get(), used);
    EXPECT_FALSE(lease.get()->isConnected());
    std::int64_t time = 0;
    EXPECT_TRUE(lease.get()->getServerTime(time));
    EXPECT_TRUE(lease.get()->isConnected());
}

TEST_F(ConnectionPoolTest, SixteenThreadsPutAndGetThroughLeasesWithoutLoss) {
    logIn(*ServerConnectionLease(pool_).get());
    constexpr int kThreads = 16;
    constexpr int kRounds = 6;
    constexpr std::size_t kBlockSize = 128 * 1024;
    std::atomic<int> failures{0};
    std::vector<std::vector<std::string>> blocks(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 random(static_cast<unsigned>(t));
            for (int round = 0; round < kRounds; ++round) {
                std::string block(kBlockSize, '\0');
                for (char& c : block) c = static_cast<char>(random());
                const std::string id = test::blockIdOf(block);
                ServerConnectionLease lease(pool_);
                std::string back;
                if (!lease.get()->putBlock(id, block, block.size()) || !lease.get()->getBlock(id, back) ||
                    back != block) {
                    ++failures;
                }
                blocks[static_cast<std::size_t>(t)].push_back(std::move(block));
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_LE(pool_.size(), static_cast<std::size_t>(kThreads) + 1);
    EXPECT_EQ(pool_.idleCount(), pool_.size());
    // What the service holds is what was sent.
    for (const auto& perThread : blocks) {
        for (const std::string& block : perThread) EXPECT_EQ(service_->block(test::blockIdOf(block)), block);
    }
}

TEST_F(ConnectionPoolTest, TheProcessPoolLendsConnectionsToTheApiHost) {
    ServerConnectionLease lease;
    EXPECT_EQ(lease.get()->host(), apiHost());
    EXPECT_EQ(lease.get()->host(), service_->apiHost());
    std::int64_t time = 0;
    EXPECT_TRUE(lease.get()->getServerTime(time));
    lease.release();
    lease.get()->close();  // a later test of this process finds it closed
    lease.release();
}

// A later test of the process brings a service of its own, on other ports and with another CA:
// once the network is reset, the process pool's connections go to it, not to the one before.
TEST_F(ConnectionPoolTest, AfterANetworkResetTheProcessPoolConnectsToTheNewService) {
    std::int64_t time = 0;
    EXPECT_TRUE(ServerConnectionLease().get()->getServerTime(time));
    test::LocalService next{test::singleProcessArguments()};
    test::ScopedEnvironment environment(next.clientEnvironment(), {"NIMBORA_PORT"});
    resetNetworkingForTesting();
    ServerConnectionLease lease;
    EXPECT_EQ(lease.get()->host(), next.apiHost());
    EXPECT_TRUE(lease.get()->getServerTime(time));
}

}  // namespace
}  // namespace nimbora
