/*
 * Checks the figures that rank a cached block: its access rate, and a score made of youth, span of
 * use and popularity measured against statistics of the whole cache. Times are offsets from the
 * fixed kNow, so results can be worked out by hand.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/blockstore/ExpirationRecord.h"

namespace nimbora {
namespace {

const LocalTime kNow = parseIsoBasic("20200601T120000").value();

// The last access lies usedSeconds after the first: recordAged(50, 25, 10) was first read 50
// seconds ago and last read 25 seconds ago.
ExpirationRecord recordAged(int ageSeconds, int usedSeconds, std::uint64_t hits) {
    return {kNow - std::chrono::seconds(ageSeconds), kNow - std::chrono::seconds(ageSeconds - usedSeconds),
            0.0f, hits};
}

TEST(ExpirationRecordTest, AccessRateIsHitsPerSecondOfLife) {
    // An age of zero gives a rate of 0 instead of a division by zero.
    EXPECT_EQ(recordAged(0, 0, 5).accessRate(kNow), 0.0f);
    EXPECT_EQ(recordAged(10, 0, 5).accessRate(kNow), 0.5f);
    EXPECT_EQ(ExpirationRecord::fresh(kNow).hits, 1u);
}

TEST(ExpirationRecordTest, ScoreAddsYouthUseSpanAndPopularity) {
    const ExpirationStats stats{100.0f, 200.0f, 0.5f, 2.0f};
    ExpirationRecord record = recordAged(50, 25, 10);  // rate 0.2
    // 0.25 + 0.5 - 0.15 = 0.6. The score is both returned and kept in the record.
    const float expected = (100.0f - 50.0f) / 200.0f + 25.0f / 50.0f + (0.2f - 0.5f) / 2.0f;
    EXPECT_FLOAT_EQ(record.computeScore(stats, kNow), expected);
    EXPECT_FLOAT_EQ(record.score, expected);

    // An old block used only around its first access and rarely read ranks below a busy young one.
    ExpirationRecord old = recordAged(190, 1, 1);
    ExpirationRecord busy = recordAged(20, 20, 30);
    // About -0.69 against 0.4 + 1 + 0.5 = 1.9.
    EXPECT_LT(old.computeScore(stats, kNow), busy.computeScore(stats, kNow));
}

TEST(ExpirationRecordTest, ScoreIsAlwaysFinite) {
    // A zero divisor in the statistics drops its term to 0, and a block of age zero gets the full
    // 1 for its span of use, hence 1.0 in the first two cases. In the third, youth is (10 - 10) /
    // 20 = 0 and the span 5 / 10 = 0.5.
    const struct {
        const char* what;
        ExpirationStats stats;
        ExpirationRecord record;
        float expected;
    } cases[] = {
        {"everything zero: a block first used this second", {0, 0, 0, 0}, recordAged(0, 0, 1), 1.0f},
        {"no block older than a second", {0, 0, 0, 0}, recordAged(0, 0, 100), 1.0f},
        {"no block read more than never", {10, 20, 0, 0}, recordAged(10, 5, 0), 0.5f},
        {"clock set back before the first access", {10, 20, 0.1f, 0.5f}, recordAged(-30, 0, 3), 2.6f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ExpirationRecord record = c.record;
        const float score = record.computeScore(c.stats, kNow);
        EXPECT_TRUE(std::isfinite(score));
        EXPECT_NEAR(score, c.expected, 1e-5);
    }
}

}  // namespace
}  // namespace nimbora
