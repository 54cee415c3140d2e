/*
 * Exercises the process-wide counter table: adding, setting, taking and concurrent adding. The
 * tests share one singleton with no reset between them, so each uses key names of its own. Taking
 * empties the whole table, which is why no test may count on values an earlier one left.
 */
#include "core/runtime/Analytics.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace nimbora {
namespace {

Analytics& analytics() {
    return *SafeSingleton<Analytics>::instance();
}

// Reads from a snapshot of the table; "<absent>" cannot be mistaken for a counter's decimal text.
std::string counter(const std::string& key) {
    const Analytics::Counters counters = analytics().counters();
    const auto it = counters.find(key);
    return it == counters.end() ? "<absent>" : it->second;
}

TEST(AnalyticsTest, CountersAreAddedAndSetAsDecimalText) {
    analytics().addToCounter("TestAbsentKey", 1);
    EXPECT_EQ(counter("TestAbsentKey"), "1");
    analytics().setValue("TestSetKey", 3);
    analytics().addToCounter("TestSetKey", -5);
    EXPECT_EQ(counter("TestSetKey"), "-2");
    analytics().setValue("TestWrapKey", std::numeric_limits<std::int64_t>::max());
    // The largest 64-bit value plus 1 must wrap to the smallest one.
    analytics().addToCounter("TestWrapKey", 1);
    EXPECT_EQ(counter("TestWrapKey"), "-9223372036854775808");
}

TEST(AnalyticsTest, AKeyGivenAsAViewOfLongerTextFindsItsCounter) {
    const std::string text = "TestViewKeyAndMore";
    // The 11 characters seen are "TestViewKey", with no terminator after them; reading on would
    // create a key for the whole text.
    analytics().addToCounter(std::string_view(text).substr(0, 11), 2);
    analytics().addToCounter("TestViewKey", 3);
    EXPECT_EQ(counter("TestViewKey"), "5");
    EXPECT_EQ(counter(text), "<absent>");
}

TEST(AnalyticsTest, TakingTheCountersEmptiesTheTable) {
    analytics().addToCounter("TestTakenKey", 2);
    const Analytics::Counters taken = analytics().takeCounters();
    EXPECT_EQ(taken.at("TestTakenKey"), "2");
    EXPECT_TRUE(analytics().counters().empty());
    // Counting restarts from nothing: 2, not 4.
    analytics().addToCounter("TestTakenKey", 2);
    EXPECT_EQ(counter("TestTakenKey"), "2");
}

TEST(AnalyticsTest, EveryConcurrentAdditionCounts) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < 1000; ++i) analytics().addToCounter("TestConcurrentKey", 1);
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(counter("TestConcurrentKey"), "8000");
}

}  // namespace
}  // namespace nimbora
