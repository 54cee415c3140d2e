#include <gtest/gtest.h>

#include "core/runtime/PathText.h"

namespace nimbora {
namespace {

TEST(PathText, ConversionsAreByteExact) {
    EXPECT_EQ(toNarrowString(std::filesystem::path("/home/a b/x.txt")), "/home/a b/x.txt");
    EXPECT_EQ(toNarrowString(std::filesystem::path()), "");
    EXPECT_TRUE(toWidePath("").empty());
    EXPECT_EQ(toWidePath("/a/b").native(), "/a/b");
    // A backslash is a name character, not a separator.
    EXPECT_EQ(toNarrowString(toWidePath("dir\\name")), "dir\\name");
    EXPECT_EQ(toWidePath("dir\\name").filename().native(), "dir\\name");
    // A name that is not UTF-8 survives the round trip.
    const std::string raw = "/tmp/\xff\xfe-name";
    EXPECT_EQ(toNarrowString(toWidePath(raw)), raw);
}

TEST(PathText, ReplacePathPrefix) {
    struct Case {
        const char* path;
        const char* prefix;
        const char* replacement;
        const char* expected;
    };
    const Case cases[] = {
        {"/home/a/Docs/f.txt", "/home/a", "/srv/home", "/srv/home/Docs/f.txt"},
        {"/home/a/Docs/f.txt", "/home/A", "/srv/home", "/home/a/Docs/f.txt"},  // case matters
        {"/home/a", "/home/a/Docs/f.txt", "/srv", "/home/a"},                  // prefix longer than path
        {"/home/ab/x", "/home/a", "/srv", "/home/ab/x"},                       // whole elements only
        {"/home/a", "/home/a", "/srv/home", "/srv/home"},                      // prefix is the path
        {"/home//a/x", "/home/a", "/srv", "/srv/x"},                           // separators alike
        {"rel/a/b", "rel", "/abs", "/abs/a/b"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(replacePathPrefix(c.path, c.prefix, c.replacement).native(), c.expected)
            << c.path << " " << c.prefix;
        EXPECT_EQ(replacePathPrefixUtf8(c.path, c.prefix, c.replacement), c.expected)
            << c.path << " " << c.prefix;
    }
}

TEST(PathText, IsSameOrSubPathIgnoreCase) {
    struct Case {
        const char* text;
        const char* prefix;
        bool expected;
    };
    const Case cases[] = {
        {"/Users/Ann", "/users/ann", true},
        {"/Users/Ann/Docs", "/users/ann", true},
        {"/Users/Anna", "/users/ann", false},
        {"/Users", "/users/ann", false},
        {"/Users/Ann/Docs", "/Users/Ann/", false},  // prefix ending with "/"
        {"/Stra\xc3\x9f"
         "e/x",
         "/STRASSE", true},                            // U+00DF upper-cases to "SS"
        {"/\xc3\x84rger/x", "/\xc3\xa4RGER", true},    // U+00C4 against U+00E4
        {"/Cafe\xcc\x81/menu", "/CAF\xc3\x89", true},  // decomposed against composed
        {"/a\xcc\x88/x", "/a", false},                 // "a" with a mark is another name
        {"/\xff/x", "/\xff", true},                    // bytes that are not UTF-8
        {"/\xfe/x", "/\xff", false},
        {"", "", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isSameOrSubPathIgnoreCase(c.text, c.prefix), c.expected)
            << testing::PrintToString(std::string(c.text)) << " under "
            << testing::PrintToString(std::string(c.prefix));
    }
}

TEST(PathText, ReplaceFirstIgnoreCaseKeepsTheRestOfThePath) {
    struct Case {
        const char* text;
        const char* from;
        const char* to;
        const char* expected;
    };
    const Case cases[] = {
        {"/Users/Ann/Docs", "/users/ann", "/Home", "/Home/Docs"},
        {"a/B/b", "b", "c", "a/c/b"},
        {"/Users/Ann/Docs", "/users/bob", "/Home", "/Users/Ann/Docs"},
        {"/x", "", "/y", "/x"},
        // Case forms of a different byte length: U+0131 (2 bytes) upper-cases to "I" (1 byte),
        // U+00DF (2 bytes) to "SS".
        {"/\xc4\xb1/rest", "/I", "/X", "/X/rest"},
        {"/stra\xc3\x9f"
         "e/Docs/\xc3\x9f",
         "/STRASSE", "/new", "/new/Docs/\xc3\x9f"},
        {"/\xc3\x9f/tail", "/ss", "/X", "/X/tail"},
        {"/CAF\xc3\x89/x", "/cafe\xcc\x81", "/c", "/c/x"},
        // A match that would cut a character in two is not an occurrence.
        {"/a\xcc\x88/x", "/a", "/b", "/a\xcc\x88/x"},
        {"/a\xcc\x88/a/x", "A", "b", "/a\xcc\x88/b/x"},
        {"/\xff/Docs", "/\xff", "/ok", "/ok/Docs"},
    };
    for (const Case& c : cases) {
        std::string text = c.text;
        replaceFirstIgnoreCase(text, c.from, c.to);
        EXPECT_EQ(text, c.expected) << testing::PrintToString(std::string(c.text)) << " from "
                                    << testing::PrintToString(std::string(c.from));
    }
}

}  // namespace
}  // namespace nimbora
