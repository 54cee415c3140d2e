#include <gtest/gtest.h>

#include <QString>
#include <limits>

#include "gui/bridge/TextHelpers.h"

namespace nimbora {
namespace {

TEST(TextHelpers, TimeRemainingIsToldAtTheRateSeenSoFar) {
    const struct {
        double done, doneAtStart, total;
        int elapsedMs;
        const char* expected;
    } cases[] = {
        {50, 0, 100, 5000, "about 5 seconds"},
        {50, 0, 1000, 5000, "about 01:35 m"},
        {50, 0, 100, 1000, ""},  // too short a span to tell
        {50, 0, 250, 1001, "about 4 seconds"},
        {99.9, 0, 100, 100000, "calculating..."},
        // At one unit per millisecond the remainder is total - done milliseconds.
        {0, -1000, (3 * 24 + 5) * 3600000.0, 1000 + 1, "about 3days"},
        {0, -2000, (59 * 60 + 59) * 1000.0, 2000, "about 59:59 m"},
        {0, -2000, (1 * 3600 + 2 * 60 + 3) * 1000.0, 2000, "about 01:02 h"},
        {0, -2000, 1000, 2000, "calculating..."},
        {0, -2000, 2000, 2000, "about 2 seconds"},
        {100, 50, 150, 2000, "about 2 seconds"},  // the span counts from what was done at its start
        // No rate yet, more done than the total, or no number at all.
        {50, 50, 100, 5000, "calculating..."},
        {40, 50, 100, 5000, "calculating..."},
        {120, 0, 100, 5000, "calculating..."},
        {std::numeric_limits<double>::quiet_NaN(), 0, 100, 5000, "calculating..."},
        {50, 0, std::numeric_limits<double>::infinity(), 5000, "calculating..."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formatTimeRemaining(c.done, c.doneAtStart, c.total, c.elapsedMs).toStdString(), c.expected)
            << c.done << " " << c.doneAtStart << " " << c.total << " " << c.elapsedMs;
    }
}

TEST(TextHelpers, EmailAddressesNeedALocalPartAnAtSignAndADottedDomain) {
    const struct {
        const char* address;  // UTF-8
        bool valid;
    } cases[] = {
        {"a@b.c", true},
        {"a.b@c.d", true},
        {".a@b.c", true},
        {"a..b@c.d", true},
        {"a@b.", true},
        {"\"john doe\"@b.c", true},
        {"\"a\\\"b\"@c.d", true},  // an escaped quote inside a quoted string
        {"\"a\".\"b\"@c.d", true},
        {"a.\"b c\"@d.e", true},
        {"a@b", false},
        {"a@.b", false},
        {"a@b..c", false},
        {"a.@b.c", false},
        {"@b.c", false},
        {"a\"b@c.d", false},
        {"a@b@c.d", false},
        {"a b@c.d", false},
        {"a@b.c\x7f", false},
        {"a@b.caf\xc3\xa9", false},
        {"caf\xc3\xa9@b.c", false},
        {"\"caf\xc3\xa9\"@b.c", false},
        {"abc", false},
        {"", false},
        {"a@", false},
        {"a@b.c(", false},
        {"\"a b@c.d", false},     // the quoted string never closes
        {"\"a\"b@c.d", false},    // a quoted string followed by neither "@" nor "."
        {"\"a\tb\"@c.d", false},  // a control character inside quotes
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isValidEmail(QString::fromUtf8(c.address)), c.valid) << c.address;
    }
}

TEST(TextHelpers, ByteSizesChangeUnitFromEach1024) {
    const struct {
        quint64 bytes;
        const char* expected;
    } cases[] = {
        {0, "0 Bytes"},
        {1023, "1023 Bytes"},
        {1024, "1 KB"},
        {1025, "1 KB"},
        {1536, "1 KB"},
        {1048575, "1023 KB"},
        {1048576, "1 MB"},
        {1049600, "1 MB"},
        {1073741824, "1.00 GB"},
        {1610612736, "1.50 GB"},
        {5368709120, "5.00 GB"},
        {1099511627776, "1.00 TB"},
        {2097151, "1 MB"},  // cut down, not rounded
        {2147483647, "1.99 GB"},
        {1649267441664, "1.50 TB"},
        {std::numeric_limits<quint64>::max(), "15.99 EB"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formatByteSize(c.bytes).toStdString(), c.expected) << c.bytes;
    }
}

}  // namespace
}  // namespace nimbora
