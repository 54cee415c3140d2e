// The per-uuid record store under a temporary root.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/blockstore/RecordEncryption.h"
#include "core/blockstore/UuidRecordStore.h"
#include "core/runtime/Log.h"
#include "core/runtime/Sha256.h"
#include "tests/support/core/TempDir.h"

namespace nimbora {
namespace {

namespace fs = std::filesystem;

// Tests switch accounts by assigning userUuid_ or dataKey_; the callbacks given to the store read
// the members at the time they are called.
class UuidRecordStoreTest : public testing::Test {
  protected:
    // A new store for each call, so records can only come back from the files. It refers to the
    // fixture and must not outlive it.
    UuidRecordStore store() {
        return UuidRecordStore(dir_ / "elk", {[this] { return userUuid_; }, [this] { return dataKey_; }});
    }

    // File names in a record folder, sorted.
    std::vector<std::string> filesIn(std::string_view folderKey) {
        // Throws if the record folder was never created, and sorts because the order of a
        // directory listing is unspecified.
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(store().folderPath(folderKey))) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    test::TempDir dir_{"elk-test"};
    std::string userUuid_ = "user-1";
    std::string dataKey_ = std::string(32, '\x2b');
};

TEST_F(UuidRecordStoreTest, RecordsLiveUnderHashedNamesKeyedByDataKeyAndName) {
    ASSERT_TRUE(store().writeElkRecord("folder-uuid", "/mnt/docs", "mountpoints"));
    // The folder's name is the hash of the folder key alone, and the file's name is the hash of
    // the record name followed by the user uuid. Accounts therefore share folders but not files.
    const fs::path expected =
        dir_ / "elk" / saltedSha256Hex("mountpoints") / saltedSha256Hex("folder-uuiduser-1");
    ASSERT_TRUE(fs::is_regular_file(expected));
    EXPECT_EQ(decryptString(dataKey_ + "folder-uuid", test::readFile(expected)), "/mnt/docs");
    EXPECT_EQ(store().readElkRecord("folder-uuid", "mountpoints"), "/mnt/docs");
    EXPECT_EQ(UuidRecordStore::readElkFile(expected, dataKey_ + "folder-uuid"), "/mnt/docs");
    // Another key text, folder key or account finds nothing.
    testing::internal::CaptureStdout();
    // Here the file is found and fails to decrypt, which prints to standard output. The lookups
    // after it find no file, so they need no capture.
    EXPECT_EQ(store().readElkRecord("folder-uuid", "mountpoints", "other key"), "");
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(store().readElkRecord("folder-uuid", "other"), "");
    // The data key stays the same, so the empty result comes from the changed file name alone.
    userUuid_ = "user-2";
    EXPECT_EQ(store().readElkRecord("folder-uuid", "mountpoints"), "");
}

TEST_F(UuidRecordStoreTest, NamesAreNormalisedToFormKc) {
    // The literal is split because a hex escape takes in all hex digits after it, and the "1"
    // would become part of "\xa1".
    ASSERT_TRUE(
        store().writeElkRecord("\xef\xbc\xa1"
                               "1",
                               "fullwidth", "names"));  // U+FF21 'Ａ'
    // The plain ASCII name finds the record, so names are normalised before they are hashed.
    EXPECT_EQ(store().readElkRecord("A1", "names"), "fullwidth");
}

TEST_F(UuidRecordStoreTest, RewritingLeavesOneFileAndNoTemporary) {
    ASSERT_TRUE(store().writeElkRecord("r", "first", "k"));
    ASSERT_TRUE(store().writeElkRecord("r", std::string(500, 'z'), "k"));
    // Both writes hash to this one name; a leftover temporary would make the list longer.
    EXPECT_EQ(filesIn("k"), std::vector<std::string>{saltedSha256Hex("ruser-1")});
    EXPECT_EQ(store().readElkRecord("r", "k"), std::string(500, 'z'));
}

TEST_F(UuidRecordStoreTest, CrashBeforeTheRenameLeavesTheOldRecord) {
    ASSERT_TRUE(store().writeElkRecord("r", "old", "k"));
    // What a write interrupted between its temporary file and the rename leaves.
    const fs::path folder = store().folderPath("k");
    const std::string name = saltedSha256Hex("ruser-1");
    // The first leftover is a complete, decryptable record and the second is not. Neither may be
    // picked up, because a record is found by its exact file name.
    test::writeFile(folder / (name + "12345.temp"), encryptString(dataKey_ + "r", "new", kRecordCompress));
    test::writeFile(folder / (name + "999.temp"), "half");
    EXPECT_EQ(store().readElkRecord("r", "k"), "old");
}

TEST_F(UuidRecordStoreTest, DamagedOrOversizedFilesReadEmpty) {
    ASSERT_TRUE(store().writeElkRecord("r", std::string(1000, 'd'), "k"));
    const fs::path path = store().recordPath("r", "k");
    const std::string good = test::readFile(path);

    testing::internal::CaptureStdout();
    // Three kinds of damage follow: a file cut in half, a single flipped bit and an empty file.
    // Each starts from the good bytes or replaces the file completely, so the cases do not build
    // on each other.
    test::writeFile(path, good.substr(0, good.size() / 2));
    EXPECT_EQ(store().readElkRecord("r", "k"), "");
    std::string flipped = good;
    flipped[flipped.size() / 2] ^= 0x01;
    test::writeFile(path, flipped);
    EXPECT_EQ(store().readElkRecord("r", "k"), "");
    test::writeFile(path, "");
    EXPECT_EQ(store().readElkRecord("r", "k"), "");
    testing::internal::GetCapturedStdout();

    // 128 MiB (sparse) is not read at all; a folder in the record's place neither.
    test::writeFile(path, good);
    // Extends the file to exactly the limit, 128 * 1024 * 1024 = 134217728 bytes, so this size is
    // already refused.
    fs::resize_file(path, 134217728);
    EXPECT_EQ(store().readElkRecord("r", "k"), "");
    // The file has to go first, as a folder cannot be created in its place.
    fs::remove(path);
    fs::create_directory(path);
    EXPECT_EQ(store().readElkRecord("r", "k"), "");
    EXPECT_EQ(store().readElkRecord("missing", "k"), "");
}

TEST_F(UuidRecordStoreTest, FailedWriteKeepsThePreviousRecord) {
    ASSERT_TRUE(store().writeElkRecord("r", "kept", "k"));
    // A folder where the record file must go: the rename cannot replace it.
    ASSERT_TRUE(store().writeElkRecord("s", "x", "k"));
    const fs::path blocked = store().recordPath("s", "k");
    fs::remove(blocked);
    // The inner folder keeps the obstacle from being empty, so it cannot simply be replaced or
    // removed as an empty folder.
    fs::create_directories(blocked / "inside");
    EXPECT_FALSE(store().writeElkRecord("s", "y", "k"));
    // A file where the record folder must go.
    test::writeFile(store().folderPath("file-in-the-way"), "x");
    // The folder's path is taken by a regular file, so the record folder cannot be created and the
    // write reports false.
    EXPECT_FALSE(store().writeElkRecord("r", "y", "file-in-the-way"));
    EXPECT_EQ(store().readElkRecord("r", "k"), "kept");
    // The two entries are the file of "r" and the folder blocking "s".
    EXPECT_EQ(filesIn("k").size(), 2u);  // no temporary left behind
}

TEST_F(UuidRecordStoreTest, ListsReplaceTheirPredecessorCompletely) {
    // A list is kept as ordinary records: the items under "0", "1" and "2", and their number under
    // "count".
    ASSERT_TRUE(store().writeElkList("MachineIDS", {"a", "b", "c"}));
    EXPECT_EQ(store().readElkList("MachineIDS"), (std::vector<std::string>{"a", "b", "c"}));
    // The shorter list must also delete the old items "1" and "2", which the exact list of file
    // names below checks.
    ASSERT_TRUE(store().writeElkList("MachineIDS", {"only"}));
    std::vector<std::string> expected = {saltedSha256Hex("countuser-1"), saltedSha256Hex("0user-1")};
    // The order of the hashes is not evident from the names, so the expectation is sorted the same
    // way as filesIn.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(filesIn("MachineIDS"), expected);
    // The count is stored as decimal text.
    EXPECT_EQ(store().readElkRecord("count", "MachineIDS"), "1");
    EXPECT_EQ(store().readElkList("MachineIDS"), std::vector<std::string>{"only"});
}

TEST_F(UuidRecordStoreTest, ListReadingSkipsMissingItems) {
    EXPECT_TRUE(store().readElkList("none").empty());
    ASSERT_TRUE(store().writeElkList("l", {"x", "y", "z"}));
    // Takes out the middle item and leaves the count at 3, so reading meets a gap and goes on to
    // "2".
    store().removeElkRecord("1", "l");
    // Removing a record that does not exist is harmless and leaves the list as it was.
    store().removeElkRecord("never", "l");
    EXPECT_EQ(store().readElkList("l"), (std::vector<std::string>{"x", "z"}));
}

TEST_F(UuidRecordStoreTest, ADamagedCountReadsAsAnEmptyListWithOneLogLine) {
    std::vector<std::string> lines;
    // Collects the log's lines in the vector; the sink that was set before is kept for the end of
    // the test.
    LogSink previous = setLogSink([&lines](LogLevel, std::string_view line) { lines.emplace_back(line); });
    // "count" and three items: four record files. A temporary of a write is no record file.
    // Each case has a folder of its own (the log folds a line repeated at once).
    for (const std::string count : {"three", "-1", "+3", " 3", "3 ", "0x3", "4294967296", "5"}) {
        SCOPED_TRACE(count);
        const std::string folderKey = "list " + count;
        ASSERT_TRUE(store().writeElkList(folderKey, {"x", "y", "z"}));
        // With this file the folder has five entries but only four record files. If it were
        // counted, the count "5" would pass as possible.
        test::writeFile(store().folderPath(folderKey) / "pending.tmp-123456", "");
        // Replaces the true count of 3. Signs, spaces and a hex prefix are refused even where the
        // number would be right, and 4294967296 is 2 to the power of 32, which would turn into 0
        // if cut to 32 bits.
        ASSERT_TRUE(store().writeElkRecord("count", count, folderKey));
        // Drops anything logged by the writes, so that the check counts the lines of the read
        // alone.
        lines.clear();
        EXPECT_TRUE(store().readElkList(folderKey).empty());
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("damaged count"), std::string::npos) << lines[0];
    }
    // As many as the record files: within what the folder can hold, the missing one skipped.
    ASSERT_TRUE(store().writeElkList("l", {"x", "y", "z"}));
    // The limit is the number of record files, "count" itself included: three items and "count"
    // make 4. Item "3" does not exist and is skipped without a log line.
    ASSERT_TRUE(store().writeElkRecord("count", "4", "l"));
    lines.clear();
    EXPECT_EQ(store().readElkList("l"), (std::vector<std::string>{"x", "y", "z"}));
    EXPECT_TRUE(lines.empty());
    setLogSink(std::move(previous));
}

TEST_F(UuidRecordStoreTest, RemovingFolders) {
    // A folder that does not exist counts as nothing removed, not as an error.
    EXPECT_EQ(store().removeElkFolder("never-written"), 0u);
    ASSERT_TRUE(store().writeElkList("l", {"x", "y"}));
    EXPECT_EQ(store().removeElkFolder("l"), 4u);  // the folder, "count", "0" and "1"
    EXPECT_FALSE(fs::exists(store().folderPath("l")));
}

TEST_F(UuidRecordStoreTest, LegacyIdentityRecords) {
    const fs::path folder = dir_ / "elk" / saltedSha256Hex("default");
    // The files are written past the store, so their folder has to be made by hand.
    fs::create_directories(folder);
    // "uuid" under the name alone; "uuid" + user uuid under data key + name.
    test::writeFile(folder / saltedSha256Hex("uuid"), encryptString("uuid", "machine-a", kRecordCompress));
    test::writeFile(folder / saltedSha256Hex("uuiduser-1"),
                    encryptString(dataKey_ + "uuid", "machine-b", kRecordCompress));
    testing::internal::CaptureStdout();
    // Both forms are looked up and returned in a fixed order, the one under the bare name first.
    EXPECT_EQ(store().readElkUuidList(), (std::vector<std::string>{"machine-a", "machine-b"}));
    testing::internal::GetCapturedStdout();
}

}  // namespace
}  // namespace nimbora
