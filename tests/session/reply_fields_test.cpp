/*
 * Checks the parsing of server reply lines: splitting at colons, reading a field by index, and
 * strict conversion of decimal numbers and announced lengths. The cases are tables of input and
 * expected result, where std::nullopt stands for a refused number.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/session/ReplyFields.h"
namespace nimbora {
namespace {

TEST(ReplyFieldsTest, SplitKeepsEmptyFields) {
    const std::vector<std::pair<std::string, std::vector<std::string_view>>> cases = {
        {"", {""}}, {"OK", {"OK"}}, {"DATA:5", {"DATA", "5"}}, {"a::b:", {"a", "", "b", ""}}, {":", {"", ""}},
    };
    for (const auto& [line, expected] : cases) {
        EXPECT_EQ(splitReply(line), expected) << line;
    }
    // "DATA" splits into one field, so index 1 is past the end and reads as empty text.
    EXPECT_EQ(replyField(splitReply("DATA"), 1), "");
}

TEST(ReplyFieldsTest, DecimalNumbersAreCheckedWhole) {
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
        {"0", 0},
        {"-5", -5},
        {"+7", 7},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},  // overflow
        {"", std::nullopt},
        {"-", std::nullopt},
        {"+", std::nullopt},
        {"+-1", std::nullopt},
        {"5a", std::nullopt},
        {" 5", std::nullopt},
        {"5\r", std::nullopt},
        {"0x10", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(parseDecimal(text), expected) << '"' << text << '"';
    }
    // A missing length means 0, whereas parseDecimal refuses empty text; a malformed length is
    // still refused.
    EXPECT_EQ(parseAnnouncedLength(""), 0);
    EXPECT_EQ(parseAnnouncedLength("12"), 12);
    EXPECT_EQ(parseAnnouncedLength("12x"), std::nullopt);
}

}  // namespace
}  // namespace nimbora
