// The block cache's size at start: the stored choice, else a tenth of the free space (at least
// 1 GiB), stored for later starts.
#include <gtest/gtest.h>

#include <QSettings>
#include <limits>
#include <optional>

#include "gui/shell/CacheSize.h"
#include "gui/shell/GuiSettings.h"
#include "gui/shell/NimboraConstants.h"
#include "tests/gui/support/FakeCore.h"

namespace nimbora {
namespace {

// Runs cacheSizeGiB against a fake core and a settings store emptied for each row, then checks the
// size returned, the value left in the store and whether the core was asked for the free space. A
// stored value counts only when it is a finite number of at least 1 GiB whose bytes fit 64 bits;
// otherwise the core is asked. A second table checks cacheSizeBytes, which needs neither core nor
// store.
constexpr quint64 kOneGiB = quint64{1} << 30;

// QSettings can be neither copied nor moved; the return works because the object is built directly
// in the caller's place.
QSettings cacheTestSettings() {
    return QSettings(QString::fromLatin1(NimboraConstants::kSettingsOrganization),
                     QString::fromLatin1(NimboraConstants::kSettingsApplication));
}

TEST(CacheSizeTest, TheStoredSizeElseATenthOfTheFreeSpaceAtLeastOneGiB) {
    struct Case {
        const char* name;
        std::optional<QVariant> stored;    // nullopt: absent
        std::optional<quint64> freeBytes;  // nullopt: cannot be read
        double gib;
        std::optional<double> storedAfter;
        bool measures;
    };
    // With 250 GiB free a tenth is 25; with 7 GiB it is 0.7, raised to 1. 17179869184 GiB is 2^34
    // * 2^30 = 2^64 bytes, one more than 64 bits hold. Unknown free space gives 1 GiB but stores
    // nothing, so a later start measures again.
    const Case cases[] = {
        {"7 GiB free", std::nullopt, 7 * kOneGiB, 1.0, 1.0, true},
        {"250 GiB free", std::nullopt, 250 * kOneGiB, 25.0, 25.0, true},
        {"a full disk", std::nullopt, 0, 1.0, 1.0, true},
        {"already stored", 3.5, 250 * kOneGiB, 3.5, 3.5, false},
        {"stored as text", QStringLiteral("12.25"), 250 * kOneGiB, 12.25, 12.25, false},
        {"free space unknown", std::nullopt, std::nullopt, 1.0, std::nullopt, true},
        {"stored 0", 0.0, 250 * kOneGiB, 25.0, 25.0, true},
        {"stored text that is no number", QStringLiteral("big"), 7 * kOneGiB, 1.0, 1.0, true},
        {"stored below 1 GiB", 0.5, 250 * kOneGiB, 25.0, 25.0, true},
        {"stored 1 GiB", 1.0, 250 * kOneGiB, 1.0, 1.0, false},
        {"stored infinite", QStringLiteral("inf"), 250 * kOneGiB, 25.0, 25.0, true},
        {"stored past 64-bit bytes", 17179869184.0, 250 * kOneGiB, 25.0, 25.0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cacheTestSettings().clear();
        if (c.stored)
            cacheTestSettings().setValue(QString::fromLatin1(NimboraConstants::kCacheSize), *c.stored);
        test::FakeCore core;
        if (c.freeBytes)
            core.setAnswer(QStringLiteral("getCacheFreeSpace"), QVariant::fromValue(*c.freeBytes));

        EXPECT_DOUBLE_EQ(cacheSizeGiB(core), c.gib);

        EXPECT_EQ(GuiSettings::readDouble(QString::fromLatin1(NimboraConstants::kCacheSize)), c.storedAfter);
        EXPECT_EQ(core.callCount(QStringLiteral("getCacheFreeSpace")), c.measures ? 1 : 0);
    }
    cacheTestSettings().clear();
}

TEST(CacheSizeTest, GiBBecomeWholeBytes) {
    struct Case {
        double gib;
        quint64 bytes;
    };
    // Negative values and NaN become 0. 1e12 GiB is about 1.07e21 bytes, beyond the range, and
    // gives the largest quint64.
    const Case cases[] = {
        {1.0, 1073741824},
        {25.0, 26843545600},
        {0.7, 751619276},  // 751619276.8, truncated
        {0.0, 0},
        {-2.0, 0},
        {std::numeric_limits<double>::quiet_NaN(), 0},
        {1e12, std::numeric_limits<quint64>::max()},
    };
    for (const Case& c : cases) EXPECT_EQ(cacheSizeBytes(c.gib), c.bytes) << c.gib;
}

}  // namespace
}  // namespace nimbora
