// The server-clock offset measured with "TIME" against the local service, whose replies the
// tests script, and the clock-sync loop with scripted steps.
#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/runtime/ClockSync.h"
#include "core/runtime/TimeUtils.h"
#include "core/session/ServerClock.h"
#include "tests/session/AccountTestFixture.h"

namespace nimbora {
namespace {

// The client clock of these tests: it stands still.
constexpr std::int64_t kClientNow = 1'700'000'000'000;

class ServerClockTest : public test::AccountTest {
  protected:
    bool sync() {
        return syncServerClock(*pool_, [] { return kClientNow; });
    }
    // How many "TIME" requests the service has received.
    std::size_t timeRequests() const {
        std::size_t count = 0;
        for (const std::string& line : service_->receivedLines()) count += line == "TIME" ? 1 : 0;
        return count;
    }
    // The next "TIME" replies: the client's time plus each difference.
    void scriptTimes(const std::vector<std::int64_t>& differences) {
        for (const std::int64_t difference : differences) {
            service_->hookReply("TIME", std::to_string(kClientNow + difference) + "\n");
        }
    }
};

TEST_F(ServerClockTest, TheOffsetIsTheMeanOfThreeSamplesRoundedTowardZero) {
    const struct {
        std::vector<std::int64_t> differences;
        std::int64_t offset;
    } cases[] = {
        {{1000, 1000, 1001}, 1000},
        {{-1000, -1000, -1001}, -1000},  // -3001 / 3 is -1000.33: toward zero, not down
        {{0, 0, 2}, 0},
        {{-1, -1, -1}, -1},
    };
    for (const auto& c : cases) {
        serverClockOffset = 12345;
        scriptTimes(c.differences);
        EXPECT_TRUE(sync());
        EXPECT_EQ(serverClockOffset.load(), c.offset) << c.differences[2];
    }
}

TEST_F(ServerClockTest, AFailedSampleKeepsTheOffset) {
    const std::vector<std::string> secondReplies = {"UNAUTHORIZED\n", "12a\n", "\n", "1e3\n"};
    for (const std::string& reply : secondReplies) {
        serverClockOffset = 777;
        service_->hookReply("TIME", std::to_string(kClientNow + 5000) + "\n");
        service_->hookReply("TIME", reply);
        const std::size_t before = timeRequests();
        EXPECT_FALSE(sync()) << reply;
        EXPECT_EQ(serverClockOffset.load(), 777) << reply;
        // The measurement stops at the failed sample.
        EXPECT_EQ(timeRequests() - before, 2u) << reply;
    }
}

TEST_F(ServerClockTest, TheServiceClockSkewShowsInTheOffset) {
    service_->admin({{"cmd", "set-clock-skew"}, {"ms", 3'600'000}});
    serverClockOffset = 0;
    EXPECT_TRUE(syncServerClock(*pool_, [] { return currentTimeMillis(false); }));
    // An hour ahead, give or take the round trips.
    EXPECT_GT(serverClockOffset.load(), 3'000'000);
    EXPECT_LT(serverClockOffset.load(), 4'200'000);
}

// The clock-sync loop with steps that count instead of waiting.
class ClockSyncLoopTest : public ::testing::Test {
  protected:
    void SetUp() override { clockSyncStopRequested = false; }
    void TearDown() override { clockSyncStopRequested = false; }

    int waits = 0;
    int sleeps = 0;
    std::vector<int> measuredAfterSleeps;
};

TEST_F(ClockSyncLoopTest, MeasuresEvery1800StepsAfterTheLoginUntilStopped) {
    const ClockSyncSteps steps{
        [this] { return ++waits == 3; },  // logged in at the third wait
        [] { return false; },
        [this] {
            if (++sleeps == 2 * 1800 + 5) stopClockSync();
        },
        [this] {
            measuredAfterSleeps.push_back(sleeps);
            return true;
        },
    };
    runClockSyncLoop(steps);
    EXPECT_EQ(waits, 3);
    EXPECT_EQ(sleeps, 2 * 1800 + 5);
    EXPECT_EQ(measuredAfterSleeps, (std::vector<int>{1799, 3599}));
}

TEST_F(ClockSyncLoopTest, EndsWithoutMeasuringWhenTheCoreStopsBeforeAnyLogin) {
    bool stopping = false;
    const ClockSyncSteps steps{
        [&] {
            if (++waits == 4) stopping = true;
            return false;
        },
        [&] { return stopping; },
        [this] { ++sleeps; },
        [this] {
            measuredAfterSleeps.push_back(sleeps);
            return true;
        },
    };
    runClockSyncLoop(steps);
    EXPECT_EQ(waits, 4);
    EXPECT_EQ(sleeps, 0);
    EXPECT_TRUE(measuredAfterSleeps.empty());

    // The stop flag ends the wait as well, and a loop that sees it after the login ends at once.
    stopClockSync();
    waits = 0;
    runClockSyncLoop(
        {[this] { return ++waits > 100; }, [] { return false; }, [this] { ++sleeps; }, [] { return true; }});
    EXPECT_EQ(waits, 1);
    EXPECT_EQ(sleeps, 0);
}

TEST_F(ClockSyncLoopTest, EndsAtShutdownAfterTheLogin) {
    const ClockSyncSteps steps{
        [] { return true; },
        [this] { return sleeps == 10; },
        [this] { ++sleeps; },
        [] { return true; },
    };
    runClockSyncLoop(steps);
    EXPECT_EQ(sleeps, 10);
}

}  // namespace
}  // namespace nimbora
