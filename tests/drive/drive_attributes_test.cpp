// What the drive reports of an entry without a mount: the attribute word, the file times and the
// name pattern of listings.
#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <memory>
#include <string>

#include "core/drive/EntryAttributes.h"
#include "core/drive/NameMask.h"
#include "platform/fskit/ECBFSError.h"

namespace nimbora {
namespace {

// The stored word is the entry's winflags before the call. The reported word is expected twice, as
// the return value and as the winflags left in the entry.
struct AttributeRow {
    const char* what;
    std::int32_t type;
    const char* name;
    std::int32_t platform;
    std::uint32_t stored;
    std::uint32_t reported;
};

TEST(EntryAttributesTest, TheWordIsKeptOrRebuiltFromTypeAndNameAndStoredBack) {
    // A rebuilt word for a.txt is 0x20A0, and the leading dot of .profile adds 0x2, which gives
    // 0x20A2. A stored 0x120 holds the temporary bit 0x100, so the whole word is rebuilt to
    // 0x20A0; clearing just that bit would leave 0x20. The directory bit 0x10 follows the type: a
    // file's 0x30 becomes 0x20.
    const AttributeRow rows[] = {
        {"hidden file of a Unix entry", kFileEntry, ".profile", kUnixAttributes, 0, 0x20A2},
        {"hidden directory of a Unix entry", kDirectoryEntry, ".git", kUnixAttributes, 0, 0x2012},
        {"Unix entries never keep a word", kFileEntry, "a.txt", kUnixAttributes, 0x21, 0x20A0},
        {"read-only archive kept", kFileEntry, "a.txt", kWindowsAttributes, 0x21, 0x21},
        {"kept by both platforms", kFileEntry, "a.txt", kBothAttributes, 0x21, 0x21},
        {"temporary lies outside the kept bits", kFileEntry, "a.txt", kWindowsAttributes, 0x120, 0x20A0},
        {"a word of 0 is rebuilt", kFileEntry, "a.txt", kWindowsAttributes, 0, 0x20A0},
        {"a link is no directory", kLinkEntry, "link", kUnixAttributes, 0, 0x2000},
        {"a directory gets its bit", kDirectoryEntry, "Photos", kWindowsAttributes, 0x2000, 0x2010},
        {"a file loses it", kFileEntry, "a.txt", kWindowsAttributes, 0x30, 0x20},
        {"another type keeps its word", 'x', "odd", kUnixAttributes, 0x4, 0x4},
    };
    for (const AttributeRow& row : rows) {
        // The call writes winflags back, so each row gets a fresh entry and no result carries
        // over.
        auto entry = std::make_shared<VFSEntry>(VFSEntry::Unfilled{});
        entry->type = row.type;
        entry->name = row.name;
        entry->platform = row.platform;
        entry->winflags = row.stored;
        EXPECT_EQ(entryAttributes(entry), row.reported) << row.what;
        EXPECT_EQ(entry->winflags, row.reported) << row.what;
    }
    try {
        entryAttributes(nullptr);
        ADD_FAILURE() << "no error for a missing entry";
    } catch (const fskit::ECBFSError& error) {
        EXPECT_EQ(error.code(), fskit::kErrorFileNotFound);
    }
}

TEST(EntryAttributesTest, FileTimesCountTicksFrom1601AndComeBackAsWholeSeconds) {
    // 1601 to 1970 is 11644473600 seconds, and a second has 10000000 ticks of 100 ns.
    EXPECT_EQ(unixSecondsToFileTime(0).ticks, 116444736000000000u);
    EXPECT_EQ(unixSecondsToFileTime(1700000000).ticks, (1700000000u + 11644473600u) * 10000000u);
    EXPECT_EQ(fileTimeToUnixSeconds(fskit::FileTime{116444736015000000}), 1);   // 1.5 s truncated
    // This is 15000000 ticks before 1970, or -1.5 s; rounding down would give -2.
    EXPECT_EQ(fileTimeToUnixSeconds(fskit::FileTime{116444735985000000}), -1);  // toward zero
    // The values cover a day before 1970 and a time beyond the signed 32-bit limit of 2147483647.
    for (const std::int64_t seconds : {std::int64_t{0}, std::int64_t{-86400}, std::int64_t{4102444800}})
        EXPECT_EQ(fileTimeToUnixSeconds(unixSecondsToFileTime(seconds)), seconds);
}

TEST(NameMaskTest, StarAndQuestionMarkMatchWithoutCase) {
    // The mask must cover the whole name. In abcbc against a*bc, the first bc leaves two
    // characters over, so the star has to be tried again with a longer run.
    const struct {
        const wchar_t* name;
        const wchar_t* mask;
        bool matches;
    } rows[] = {
        {L"notes.txt", L"*.txt", true},   {L"NOTES.TXT", L"*.txt", true},
        {L".txt", L"*.txt", true},        {L"notes.txt.bak", L"*.txt", false},
        {L".", L"*.txt", false},          {L"..", L"*.txt", false},
        {L"a1.txt", L"a?.txt", true},     {L"a.txt", L"a?.txt", false},
        {L"a12.txt", L"a?.txt", false},   {L"", L"*", true},
        {L"anything", L"*", true},        {L"", L"?", false},
        {L"abcbc", L"a*bc", true},        {L"abcbd", L"a*bc", false},
        {L"axbyc", L"a*b*c", true},       {L"CAF\u00c9", L"caf\u00e9", true},
        {L"\u00c9t\u00e9", L"?T?", true}, {L"a*b", L"a*b", true},
    };
    for (std::size_t i = 0; i < std::size(rows); ++i)
        EXPECT_EQ(matchesNameMask(rows[i].name, rows[i].mask), rows[i].matches) << "row " << i;
}

}  // namespace
}  // namespace nimbora
