/*
 * Checks the clock and sleep helpers by bracketing: a reading must lie between two others taken
 * just before and after it, so no exact time is needed. The clock offset and the interruption of
 * sleeps are process-wide, so one is put back by a guard and the other is tried in a child
 * process.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "core/runtime/TimeUtils.h"

namespace nimbora {
namespace {

std::int64_t systemMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

class OffsetRestorer {
  public:
    ~OffsetRestorer() { serverClockOffset.store(0); }
};

TEST(TimeUtils, CurrentTimeMillisFollowsTheWallClockAndTheOffset) {
    OffsetRestorer restore;
    ASSERT_EQ(serverClockOffset.load(), 0);
    std::int64_t before = systemMillis();
    const std::int64_t plain = currentTimeMillis(false);
    const std::int64_t corrected = currentTimeMillis(true);
    std::int64_t after = systemMillis();
    EXPECT_LE(before, plain);
    EXPECT_LE(plain, corrected);  // equal before the first synchronisation, up to the clock's progress
    EXPECT_LE(corrected, after);

    // With a plain reading of 1000000 the corrected one must be at least 910000.
    serverClockOffset.store(-90000);
    before = currentTimeMillis(false);
    const std::int64_t shifted = currentTimeMillis(true);
    after = currentTimeMillis(false);
    EXPECT_LE(before - 90000, shifted);
    EXPECT_LE(shifted, after - 90000);
}

TEST(TimeUtils, NonPositiveSleepsReturnAtOnce) {
    sleepFor(std::chrono::microseconds(-5000000));
    sleepFor(std::chrono::microseconds(0));
    sleepFor(std::chrono::microseconds(999));  // under a millisecond truncates to none
}

TEST(TimeUtilsDeathTest, InterruptSleepsEndsSleepsInProgressAndLater) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Exit code 0 is reached only if both one-hour sleeps end early. In this process the
    // interruption would also cut short the sleeps of later tests.
    EXPECT_EXIT(
        {
            std::thread sleeper([] { sleepFor(std::chrono::hours(1)); });
            interruptSleeps();
            sleeper.join();
            sleepFor(std::chrono::hours(1));
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace nimbora
