// A folder's change journal: records appended, read back in order, a torn or damaged tail after a
// crash, and the emptying once the log holds its records.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/blockstore/FolderJournal.h"
#include "core/blockstore/FolderLogs.h"
#include "tests/support/core/TempDir.h"

namespace nimbora {
namespace {

namespace fs = std::filesystem;

class FolderJournalTest : public testing::Test {
  protected:
    FolderLogs logs(std::string userUuid = "5d1c2b3a-4e5f-4a6b-8c7d-9e0f1a2b3c4d") {
        return FolderLogs(dir_.path() / "velk",
                          {[userUuid] { return userUuid; }, [] { return std::string(32, 'k'); }});
    }

    std::string fileBytes(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    test::TempDir dir_{"journal-test"};
    const std::string folder_ = "8a7b6c5d-1e2f-4a3b-9c8d-7e6f5a4b3c2d";
};

TEST_F(FolderJournalTest, RecordsComeBackInOrderEncryptedAndOnlyForTheirAccount) {
    const std::vector<std::string> records = {"Pdirectory/secret-name.txt", std::string(5000, 'x'), "M\0b"};
    {
        const auto journal = logs().openJournal(folder_);
        for (const std::string& record : records) ASSERT_TRUE(journal->append(record));
        EXPECT_EQ(journal->appended(), records.size());
        EXPECT_TRUE(journal->sync());
    }
    EXPECT_EQ(logs().readJournal(folder_), records);
    // Names never stand in the file as they are, and another account's key reads nothing.
    EXPECT_EQ(fileBytes(logs().journalPath(folder_)).find("secret-name"), std::string::npos);
    EXPECT_TRUE(logs("0f0e0d0c-0b0a-4908-8706-050403020100").readJournal(folder_).empty());
    EXPECT_EQ(fs::status(logs().journalPath(folder_)).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

// A crash while a record was written leaves it torn: reading stops before it, and the next
// appender cuts it off so that its own record follows the last whole one.
TEST_F(FolderJournalTest, ATornOrDamagedLastRecordIsDroppedAndCutOff) {
    struct Case {
        const char* name;
        void (*damage)(const fs::path& path, std::uintmax_t lastStart);
    };
    const std::vector<Case> cases = {
        {"cut in the length", [](const fs::path& p, std::uintmax_t start) { fs::resize_file(p, start + 2); }},
        {"cut in the text",
         [](const fs::path& p, std::uintmax_t) { fs::resize_file(p, fs::file_size(p) - 3); }},
        {"a byte changed",
         [](const fs::path& p, std::uintmax_t) {
             std::fstream file(p, std::ios::in | std::ios::out | std::ios::binary);
             file.seekp(-1, std::ios::end);
             file.put('\x7f');
         }},
        {"zeros after it",
         [](const fs::path& p, std::uintmax_t) { std::ofstream(p, std::ios::app) << std::string(64, '\0'); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = std::string("case-") + c.name;
        const fs::path path = logs().journalPath(folder);
        std::uintmax_t lastStart = 0;
        {
            const auto journal = logs().openJournal(folder);
            ASSERT_TRUE(journal->append("first"));
            ASSERT_TRUE(journal->append("second"));
            lastStart = fs::file_size(path);
            ASSERT_TRUE(journal->append("third"));
        }
        c.damage(path, lastStart);
        const bool zeros = std::string(c.name) == "zeros after it";
        const std::vector<std::string> expected = zeros ? std::vector<std::string>{"first", "second", "third"}
                                                        : std::vector<std::string>{"first", "second"};
        EXPECT_EQ(logs().readJournal(folder), expected);
        {
            const auto journal = logs().openJournal(folder);
            ASSERT_TRUE(journal->append("after"));
        }
        std::vector<std::string> after = expected;
        after.push_back("after");
        EXPECT_EQ(logs().readJournal(folder), after);
    }
}

// Once the log holds the records the journal is emptied; an appender that another one emptied
// meanwhile goes on at the start, not after a hole.
TEST_F(FolderJournalTest, AClearedJournalTakesNewRecordsFromTheStart) {
    const auto writer = logs().openJournal(folder_);
    ASSERT_TRUE(writer->append("before the fold"));
    {
        const auto folder = logs().openJournal(folder_);
        ASSERT_TRUE(folder->append("also before"));
        ASSERT_TRUE(folder->clear());
        EXPECT_EQ(folder->appended(), 0u);
    }
    EXPECT_TRUE(logs().readJournal(folder_).empty());
    ASSERT_TRUE(writer->append("after the fold"));
    EXPECT_EQ(logs().readJournal(folder_), std::vector<std::string>{"after the fold"});
    // No journal at all reads as none.
    EXPECT_TRUE(logs().readJournal("never-written").empty());
}

}  // namespace
}  // namespace nimbora
