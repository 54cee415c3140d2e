// The version comparison: tokens, their classes and order, and which offered texts count as newer
// than a running program's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gui/shell/GuiSettings.h"
#include "gui/updater/VersionControl.h"

namespace nimbora {
namespace {

// A running program's text as the program writes it: four numbers and the build's moment.
const QString kVersionTestRunning = QStringLiteral("0.9.14.1692 (Dec 17 2026 10:51:53)");

TEST(VersionControl, CutsTextsIntoRunsOfDigitsAndLettersAndSingleSeparators) {
    struct Case {
        QString text;
        QStringList tokens;
    };
    const std::vector<Case> cases = {
        {"", {}},
        {"1.10rc2", {"1", ".", "10", "rc", "2"}},
        {"1..0", {"1", ".", ".", "0"}},
        {"0.9 (Dec", {"0", ".", "9", " ", "(", "Dec"}},
        // Only ASCII digits are digits; punctuation of any script separates; other letters join.
        {QStringLiteral("1\u0663\u3001\u00e9b"),
         {"1", QStringLiteral("\u0663"), QStringLiteral("\u3001"), QStringLiteral("\u00e9b")}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VersionControl::tokenize(c.text), c.tokens) << c.text.toStdString();
    }
    EXPECT_EQ(VersionControl::classifyToken("42"), VersionControl::Digits);
    EXPECT_EQ(VersionControl::classifyToken("beta"), VersionControl::Letters);
    EXPECT_EQ(VersionControl::classifyToken("-"), VersionControl::Separator);
    EXPECT_EQ(VersionControl::classifyToken("+"), VersionControl::Separator);
    EXPECT_EQ(VersionControl::classifyToken(QStringLiteral("\u0663")), VersionControl::Letters);
}

TEST(VersionControl, ComparesTokenByToken) {
    struct Case {
        QString first;
        QString second;
        int expected;
    };
    const std::vector<Case> cases = {
        {"1.10", "1.9", 1},
        {"1.9", "1.10", -1},
        {"1.0", "1-0", 0},
        {"01", "1", 0},
        {"1.0", "1.0rc", 1},
        {"1.0beta", "1.0", -1},
        {"1.0.1", "1.0", 1},
        {"1.0", "1.0.1", -1},
        {"1.0a", "1.0b", -1},
        {"1.0b", "1.0a", 1},
        {"1.0ab", "1.0a", 1},
        {"", "1", -1},
        {"", ".", -1},
        {"", "a", 1},
        // Digit tokens compare by value at any length.
        {"123456789012345678901234567890", "123456789012345678901234567891", -1},
        {"000123456789012345678901234567890", "123456789012345678901234567890", 0},
        {"99999999999999999999999999999", "100000000000000000000000000000", -1},
        // A non-ASCII letter ranks below digits and separators, and compares as UTF-8 bytes.
        {QStringLiteral("1.\u00e9"), "1.9", -1},
        {QStringLiteral("1.\u00e9"), "1.z", 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VersionControl::compareTokens(c.first, c.second), c.expected)
            << c.first.toStdString() << " against " << c.second.toStdString();
    }
}

TEST(VersionControl, OffersOnlyTextsNewerThanTheRunningOneAndNotIgnored) {
    GuiSettings::remove(NimboraConstants::kIgnoredVersion);
    struct Case {
        QString offered;
        bool newer;
    };
    const std::vector<Case> cases = {
        {"0.9.14.1692", false},  // the running text goes on with a blank
        {"0.9.14.1693", true},  {"0.9.15", true}, {"0.9.14.1692b", false},  // the blank outranks the letter
        {"0.9.14.1691", false}, {"1.0", true},    {kVersionTestRunning, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VersionControl::isNewerVersion(c.offered, kVersionTestRunning), c.newer)
            << c.offered.toStdString();
    }
    GuiSettings::writeText(NimboraConstants::kIgnoredVersion, "1.0");
    EXPECT_FALSE(VersionControl::isNewerVersion("1.0", kVersionTestRunning));
    EXPECT_TRUE(VersionControl::isNewerVersion("1.0.0", kVersionTestRunning));
    GuiSettings::remove(NimboraConstants::kIgnoredVersion);
}

}  // namespace
}  // namespace nimbora
