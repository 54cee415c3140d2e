/*
 * Covers the text form of the cache index, from single lines to whole files, and the time format
 * used in it. A line holds a 64-digit hexadecimal identifier, first and last access times, a score
 * and a hit count, separated by spaces. Parsing sorts damage into two kinds: one costs a single
 * line, the other ends the reading, and in both cases the records already delivered are kept.
 * Writing avoids any score text that the reader would stop at.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/blockstore/CacheIndexFile.h"
#include "tests/support/core/TempDir.h"

namespace nimbora {
namespace {

constexpr std::string_view kSampleLine =
    "ab12cd34ef56ab78cd90ef12ab34cd56ef78ab90cd12ef34ab56cd78ef90ab12 20120914T134507 20120915T081200 0.25 3";
const std::string kId1(64, 'a');
const std::string kId2(64, 'b');
const std::string kId3(64, 'c');

// The stop callback answers false throughout, so the reading ends only at the end of the file or
// at a line that ends it.
std::vector<std::string> readIds(const std::filesystem::path& path) {
    std::vector<std::string> ids;
    readIndexFile(
        path, [] { return false; }, [&](IndexLine&& line) { ids.push_back(line.id); });
    return ids;
}

TEST(CacheIndexFileTest, SampleLineReadsBackAndWritesOutByteForByte) {
    // The reader accepts a line with or without its ending, while the writer puts \r\n after each
    // one.
    for (const char* ending : {"", "\r", "\r\n"}) {
        const IndexLine line = parseIndexLine(std::string(kSampleLine) + ending);
        ASSERT_EQ(line.kind, IndexLineKind::Record);
        EXPECT_EQ(line.id, kSampleLine.substr(0, 64));
        EXPECT_EQ(line.record.firstAccess, parseIsoBasic("20120914T134507").value());
        EXPECT_EQ(line.record.lastAccess, parseIsoBasic("20120915T081200").value());
        // 0.25 is exact in binary, so comparing floats for equality is sound here.
        EXPECT_EQ(line.record.score, 0.25f);
        EXPECT_EQ(line.record.hits, 3u);
        std::string written;
        appendIndexLine(written, line.id, line.record);
        EXPECT_EQ(written, std::string(kSampleLine) + "\r\n");
    }
}

TEST(CacheIndexFileTest, ScoresUseSixSignificantDigitsAndNeverANonFiniteText) {
    const struct {
        float score;
        const char* text;
    } cases[] = {
        {0.0f, "0"},
        {-1.5f, "-1.5"},
        {1.0f / 3.0f, "0.333333"},
        {123456789.0f, "1.23457e+08"},
        {1e-7f, "1e-07"},
        {std::numeric_limits<float>::quiet_NaN(), "0"},
        {std::numeric_limits<float>::infinity(), "0"},
        {-std::numeric_limits<float>::infinity(), "0"},
    };
    for (const auto& c : cases) {
        // The hit count is the largest 64-bit unsigned value, which shows that the full range
        // survives writing and parsing.
        ExpirationRecord record{parseIsoBasic("20200101T000000").value(),
                                parseIsoBasic("20200101T000001").value(), c.score, 18446744073709551615ull};
        std::string line;
        appendIndexLine(line, kId1, record);
        EXPECT_EQ(line, kId1 + " 20200101T000000 20200101T000001 " + c.text + " 18446744073709551615\r\n");
        // Parsing the result back matters most for the three non-finite scores: they are written
        // as 0, since nan or inf would not be read as a record.
        EXPECT_EQ(parseIndexLine(line).kind, IndexLineKind::Record);
    }
}

TEST(CacheIndexFileTest, DamagedLineSkipsOrEndsTheReadingAndKeepsEarlierLines) {
    const std::string times = " 20120914T134507 20120915T081200 ";
    const std::string good1 = kId1 + times + "1 1\r\n";
    const std::string good2 = kId2 + times + "2 2\r\n";
    const struct {
        const char* what;
        std::string line;
        std::vector<std::string> expected;
    } cases[] = {
        {"63-character identifier", kId3.substr(1) + times + "0.5 1", {kId1, kId2}},
        {"65-character identifier", kId3 + "c" + times + "0.5 1", {kId1, kId2}},
        {"identifier with a non-hex digit", "g" + kId3.substr(1) + times + "0.5 1", {kId1, kId2}},
        {"first time is a word", kId3 + " yesterday 20120915T081200 0.5 1", {kId1, kId2}},
        {"last time has month 13", kId3 + " 20120914T134507 20121315T081200 0.5 1", {kId1, kId2}},
        {"blank line", "", {kId1, kId2}},
        {"score is a word", kId3 + times + "high 1", {kId1}},
        {"score is nan", kId3 + times + "nan 1", {kId1}},
        {"score is inf", kId3 + times + "inf 1", {kId1}},
        {"hit count is a word", kId3 + times + "0.5 many", {kId1}},
        {"hit count is negative", kId3 + times + "0.5 -1", {kId1}},
        {"hit count is missing", kId3 + times + "0.5", {kId1}},
        {"bad identifier and bad score", "x" + times + "high 1", {kId1}},
    };
    // The damaged line stands between two good ones, so the second identifier shows which kind of
    // damage it was. A bad identifier or time skips the line and gives both; a bad score or hit
    // count ends the reading and gives only the first. With both faults in one line, the bad score
    // decides.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        test::writeFile(dir / "cacheConfig.dat", good1 + c.line + "\r\n" + good2);
        EXPECT_EQ(readIds(dir / "cacheConfig.dat"), c.expected);
    }
}

TEST(CacheIndexFileTest, MissingFileYieldsNothingAndAStopEndsTheReading) {
    test::TempDir dir;
    EXPECT_TRUE(readIds(dir / "cacheConfig.dat").empty());

    ExpirationRecords records;
    // Inserted in reverse so that the check on the text proves the ordering by identifier.
    records[kId2] = ExpirationRecord::fresh(parseIsoBasic("20200101T000000").value());
    records[kId1] = ExpirationRecord::fresh(parseIsoBasic("20200101T000000").value());
    const std::string text = formatIndex(records);
    EXPECT_EQ(text.substr(0, 64), kId1);  // identifier order
    test::writeFile(dir / "cacheConfig.dat", text);
    EXPECT_EQ(readIds(dir / "cacheConfig.dat"), (std::vector<std::string>{kId1, kId2}));

    int calls = 0;
    readIndexFile(
        dir / "cacheConfig.dat", [&] { return calls > 0; }, [&](IndexLine&&) { ++calls; });
    EXPECT_EQ(calls, 1);
}

TEST(LocalTimeTest, IsoBasicTextRoundTripsAndRejectsImpossibleTimes) {
    // 2000 is divisible by 400 and so has a 29 February; 2001, among the rejected texts, has none.
    for (const char* text : {"20120914T134507", "20000229T235959", "19700101T000000", "99991231T000000"}) {
        const std::optional<LocalTime> time = parseIsoBasic(text);
        ASSERT_TRUE(time) << text;
        EXPECT_EQ(formatIsoBasic(*time), text);
    }
    // Several of these have the right length of 15 characters, such as the one with a leading plus
    // sign, so a length check alone would let them through. Hour 24 and minute 60 are refused, not
    // carried over into the next day or hour.
    for (const char* text : {"20010229T000000", "20120914T240000", "20120914T136000", "20120914 134507",
                             "2012091T134507", "20120914T1345070", "+0120914T134507", "20120914T13450x"}) {
        EXPECT_FALSE(parseIsoBasic(text)) << text;
    }
}

}  // namespace
}  // namespace nimbora
