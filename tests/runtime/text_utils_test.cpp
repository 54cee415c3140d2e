/*
 * Checks the conversions between UTF-8 and wide text, the case and compatibility folding built on
 * Unicode rules, word search, and number formatting that ignores the global locale. Malformed
 * input is part of the contract: conversions put U+FFFD in its place and do not fail. The locale
 * tests change process-wide state, so each holds a GlobalLocaleRestorer for its whole body.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <locale>
#include <sstream>

#include "core/runtime/GlobalLocale.h"
#include "core/runtime/TextUtils.h"

namespace nimbora {
namespace {

TEST(TextUtils, Utf8ToWideReplacesEachInvalidSequence) {
    struct Case {
        std::string utf8;
        std::wstring wide;
    };
    // Literals are split after "\xff" because a hex escape takes in every hex digit that follows,
    // and "b" is one. The last case passes lengths so that its NUL is converted as an ordinary
    // character.
    const Case cases[] = {
        {"", L""},
        {"\xc3\xa9", L"\u00e9"},
        {"\xf0\x9f\x98\x80", L"\U0001F600"},
        {"a\xff"
         "b",
         L"a\ufffdb"},
        {"\xe2\x82", L"\ufffd"},                  // truncated sequence: one replacement
        {"\xc0\xaf", L"\ufffd\ufffd"},            // overlong form
        {"\xed\xa0\x80", L"\ufffd\ufffd\ufffd"},  // an encoded surrogate
        {std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
    };
    for (const Case& c : cases) EXPECT_EQ(utf8ToWide(c.utf8), c.wide) << testing::PrintToString(c.utf8);
}

TEST(TextUtils, WideToUtf8EncodesScalarsAndReplacesTheRest) {
    EXPECT_EQ(wideToUtf8(L""), "");
    EXPECT_EQ(wideToUtf8(L"\u00e9"), "\xc3\xa9");
    EXPECT_EQ(wideToUtf8(L"x\U0001F600"), "x\xf0\x9f\x98\x80");
    // 0xd800 is a surrogate and 0x110000 lies just past the last code point, 0x10FFFF. Neither is
    // a scalar value, so each becomes EF BF BD, the UTF-8 form of U+FFFD.
    EXPECT_EQ(wideToUtf8(std::wstring(1, static_cast<wchar_t>(0xd800))), "\xef\xbf\xbd");
    EXPECT_EQ(wideToUtf8(std::wstring(1, static_cast<wchar_t>(0x110000))), "\xef\xbf\xbd");
    const std::string mixed =
        "Stra\xc3\x9f"
        "e \xe6\x97\xa5\xe6\x9c\xac";
    EXPECT_EQ(wideToUtf8(utf8ToWide(mixed)), mixed);
}

TEST(TextUtils, Utf8ToLowerWide) {
    EXPECT_EQ(utf8ToLowerWide("\xc3\x84"
                              "BC-x"),
              L"\u00e4bc-x");
    EXPECT_EQ(utf8ToLowerWide(""), L"");
    // The invalid byte is replaced as in utf8ToWide, and the valid letter before it is still
    // lower-cased.
    EXPECT_EQ(utf8ToLowerWide("A\xff"), L"a\ufffd");
}

TEST(TextUtils, NormalizeUtf8Nfkc) {
    struct Case {
        std::string input;
        std::string expected;
    };
    // Compatibility forms become plain letters, and "e" followed by the combining accent U+0301
    // becomes the single character U+00E9.
    const Case cases[] = {
        {"", ""},
        {"\xef\xac\x81", "fi"},                                   // U+FB01 ligature
        {"\xef\xbc\xb2\xef\xbd\x85\xef\xbd\x90.txt", "Rep.txt"},  // full-width letters
        {"cafe\xcc\x81", "caf\xc3\xa9"},                          // composed
        {"caf\xc3\xa9", "caf\xc3\xa9"},                           // already normal
        {"plain/ascii name", "plain/ascii name"},
        {"bad\xff"
         "byte",
         "bad\xff"
         "byte"},  // normal after U+FFFD: original bytes
    };
    for (const Case& c : cases)
        EXPECT_EQ(normalizeUtf8Nfkc(c.input), c.expected) << testing::PrintToString(c.input);

    // A full-width name and its ASCII form give the same key.
    EXPECT_EQ(normalizeUtf8Nfkc("\xef\xbc\xa1\xef\xbc\xa2\xef\xbc\xa3"), normalizeUtf8Nfkc("ABC"));
    EXPECT_EQ(normalizeWideNfkc(L"\ufb01x"), L"fix");
    EXPECT_EQ(normalizeWideNfkc(L""), L"");
}

TEST(TextUtils, ContainsAllWordsIgnoreCase) {
    using Words = std::vector<std::string>;
    // With no words there is nothing to miss, so the answer is true. An empty word counts as
    // found, even in an empty text.
    EXPECT_TRUE(containsAllWordsIgnoreCase(Words{}, "anything"));
    EXPECT_TRUE(containsAllWordsIgnoreCase(Words{"ABC"}, "xabcx"));
    EXPECT_TRUE(containsAllWordsIgnoreCase(Words{""}, ""));
    EXPECT_FALSE(containsAllWordsIgnoreCase(Words{"a"}, ""));
    EXPECT_TRUE(containsAllWordsIgnoreCase(Words{"report", "", "2012"}, "Annual REPORT 2012.pdf"));
    // One missing word is enough for false, although "report" matches.
    EXPECT_FALSE(containsAllWordsIgnoreCase(Words{"report", "2013"}, "Annual REPORT 2012.pdf"));
}

TEST(TextUtils, LacksLeadingColon) {
    EXPECT_FALSE(lacksLeadingColon(L":x"));
    EXPECT_TRUE(lacksLeadingColon(L""));
    // Only the first character counts, so a later colon doesn't matter.
    EXPECT_TRUE(lacksLeadingColon(L"a:"));
}

// A numeric facet that groups digits by three with '.', as many locales do.
struct GroupingPunct : std::numpunct<char> {
    char do_thousands_sep() const override { return '.'; }
    // The character with value 3, not the digit '3', is the group size. The last size repeats, so
    // 1234567 prints as 1.234.567.
    std::string do_grouping() const override { return "\3"; }
};

class GlobalLocaleRestorer {
  public:
    ~GlobalLocaleRestorer() { std::locale::global(saved_); }

  private:
    // A default-constructed locale is a copy of the current global one, so the restorer must be
    // declared before the test replaces it. The destructor also runs when an ASSERT leaves the
    // test early.
    std::locale saved_ = std::locale();
};

TEST(TextUtils, Int64ToStringIsPlainDigitsUnderAGroupingLocale) {
    GlobalLocaleRestorer restore;
    // The locale takes ownership of the facet and deletes it with its last user.
    const std::locale grouping(std::locale::classic(), new GroupingPunct);
    std::locale::global(grouping);
    // A stream picks up the global locale when it is constructed, so this one has to come after
    // the change.
    std::ostringstream grouped;
    grouped << std::uint64_t{1234567};
    ASSERT_EQ(grouped.str(), "1.234.567") << "the grouping locale is not in effect";

    EXPECT_EQ(int64ToString(0), "0");
    EXPECT_EQ(int64ToString(1234567), "1234567");
    // The argument is unsigned: -1 converts to 2^64 - 1 and prints as that value, without a sign.
    EXPECT_EQ(int64ToString(static_cast<std::uint64_t>(-1)), "18446744073709551615");
}

TEST(GlobalLocale, NumbersKeepTheClassicForm) {
    GlobalLocaleRestorer restore;
    const std::locale grouping(std::locale::classic(), new GroupingPunct);
    std::ostringstream out;
    // Affects this stream alone; the global locale is tested separately below.
    out.imbue(withClassicNumbers(grouping));
    out << 1234567 << ' ' << 2.5;
    EXPECT_EQ(out.str(), "1234567 2.5");

    // Both streams below are constructed after this call, so they show the new global locale in
    // writing and in reading.
    setGlobalLocale();
    std::ostringstream global;
    global << std::uint64_t{18446744073709551615u} << ' ' << 0.25;
    EXPECT_EQ(global.str(), "18446744073709551615 0.25");
    std::istringstream in("4096");
    std::uint64_t value = 0;
    in >> value;
    EXPECT_EQ(value, 4096u);
}

}  // namespace
}  // namespace nimbora
