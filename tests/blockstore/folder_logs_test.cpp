// The folder logs ("velk") under a temporary root with a clock the test sets.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/blockstore/FolderLogs.h"
#include "core/blockstore/RecordEncryption.h"
#include "core/runtime/Sha256.h"
#include "tests/blockstore/CrashTestFolderLogs.h"
#include "tests/support/core/ChildProcess.h"
#include "tests/support/core/TempDir.h"

namespace nimbora {
namespace {

namespace fs = std::filesystem;

// Local time on a day of the calendar.
LocalTime folderLogTime(int year, unsigned month, unsigned day, int hour, int minute = 0) {
    using namespace std::chrono;
    const year_month_day date{std::chrono::year(year), std::chrono::month(month), std::chrono::day(day)};
    // The date converts to midnight of that day, and the hour, on the 24-hour clock, and the
    // minute are added to it. No time zone takes part, so the result is the same on each machine.
    return LocalTime(local_days(date)) + hours(hour) + minutes(minute);
}

// Tests change the account or the clock by assigning the members below. The callbacks that logs()
// passes read them through the fixture, so a change counts from the next call on.
class FolderLogsTest : public testing::Test {
  protected:
    // Builds a new object for each call, so what a test reads back comes from the disk and not
    // from an object that did the writing. The callbacks hold the fixture's this pointer, so the
    // result must not outlive the test.
    FolderLogs logs() {
        return FolderLogs(root(), {[this] { return userUuid_; }, [this] { return dataKey_; }},
                          [this] { return now_; });
    }
    fs::path root() const { return dir_ / "velk"; }

    // File names in the logs' folder, sorted.
    std::vector<std::string> files() const {
        // The iterator throws when the folder does not exist, so call this only after something
        // created it. Its order is unspecified, hence the sort before names are compared.
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(root()))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    test::TempDir dir_{"velk-test"};
    std::string userUuid_ = "0b8e5c2a-6f1d-4c3e-9a7b-2d4f6e8a0c1e";
    std::string dataKey_ = std::string(32, '\x5a');
    LocalTime now_ = folderLogTime(2020, 10, 15, 3);
};

TEST_F(FolderLogsTest, RecordsRoundTripUnderTheCurrentAndTheStampedName) {
    // A stamp is a dash and then year, month, day and hour with two digits each, the hour on the
    // twelve-hour clock without a morning or afternoon mark. 15:59 on 2020-10-15 gives 20 10 15
    // 03, the same as 3:05; both 0:30 and 12:00 give hour 12, and the year 2100 gives 00.
    const struct {
        LocalTime time;
        std::string stamp;
    } stamps[] = {
        {folderLogTime(2020, 10, 15, 3, 5), "-20101503"},  {folderLogTime(2020, 10, 15, 15, 59), "-20101503"},
        {folderLogTime(2020, 10, 15, 0, 30), "-20101512"}, {folderLogTime(2020, 10, 15, 12), "-20101512"},
        {folderLogTime(2020, 10, 15, 23), "-20101511"},    {folderLogTime(2009, 1, 2, 9), "-09010209"},
        {folderLogTime(2100, 12, 31, 13), "-00123101"},
    };
    const std::string compressible(1000, 'm');
    for (const auto& c : stamps) {
        EXPECT_EQ(folderLogStamp(c.time), c.stamp);
        now_ = c.time;
        // An empty key makes the logs use the account's data key, as keyText below spells out.
        for (const std::string& key : {std::string(), std::string("given key")}) {
            for (const std::string& data : {std::string("short"), std::string(99, 'n'), compressible}) {
                SCOPED_TRACE(c.stamp + " key '" + key + "' " + std::to_string(data.size()) + " bytes");
                // Each pass writes over the current file of the pass before, and within one stamp
                // over the same stamped file, so the checks also show that a longer or shorter
                // record replaces the old one completely.
                ASSERT_TRUE(logs().writeVelkLog("folder-uuid", data, key));
                const std::string name = saltedSha256Hex("folder-uuid" + userUuid_);
                const fs::path current = root() / name;
                const fs::path stamped = root() / (name + c.stamp);
                EXPECT_EQ(logs().currentPath("folder-uuid"), current);
                EXPECT_EQ(logs().stampedPath("folder-uuid", c.time), stamped);
                // The log's name is appended to the key, so two logs of one account are encrypted
                // under different key texts.
                const std::string keyText = (key.empty() ? dataKey_ : key) + "folder-uuid";
                EXPECT_EQ(decryptString(keyText, test::readFile(current)), data);
                EXPECT_EQ(decryptString(keyText, test::readFile(stamped)), data);
                EXPECT_EQ(logs().readVelkLog("folder-uuid", key), data);
            }
        }
    }
    // From 100 bytes on a record is compressed on disk.
    EXPECT_LT(fs::file_size(logs().currentPath("folder-uuid")), compressible.size() / 10);
}

TEST_F(FolderLogsTest, WritesOfOneHourOnTheTwelveHourClockShareOneStampedCopy) {
    now_ = folderLogTime(2020, 10, 15, 3);
    ASSERT_TRUE(logs().writeVelkLog("config", "morning"));
    // Hour 15 is stamped 03 like hour 3, so this write replaces the morning's stamped copy.
    now_ = folderLogTime(2020, 10, 15, 15);
    ASSERT_TRUE(logs().writeVelkLog("config", "afternoon"));
    const std::string name = saltedSha256Hex("config" + userUuid_);
    // The current name is a prefix of the stamped one and therefore sorts first.
    EXPECT_EQ(files(), (std::vector<std::string>{name, name + "-20101503"}));
    // readVelkLog returns the current copy, so the stamped one is read directly, with the full key
    // text of data key and log name.
    EXPECT_EQ(UuidRecordStore::readElkFile(root() / (name + "-20101503"), dataKey_ + "config"), "afternoon");
    now_ = folderLogTime(2020, 10, 15, 16);
    ASSERT_TRUE(logs().writeVelkLog("config", "later"));
    // Hour 16 is stamped 04, which adds a second stamped copy beside the one current file.
    EXPECT_EQ(files().size(), 3u);
    EXPECT_EQ(logs().readVelkLog("config"), "later");
}

TEST_F(FolderLogsTest, ACurrentCopyOf128MiBOrMoreIsNotRead) {
    // A record file is a whole number of cipher blocks: 128 MiB - 16 is the largest below the limit.
    const struct {
        std::size_t recordSize;
        std::uintmax_t fileSize;
        // The header adds 8 bytes and the padding 16 more, since both sums are already multiples
        // of 16: 134217688 + 8 + 16 = 134217712, and 134217704 + 8 + 16 = 134217728, exactly 128
        // MiB.
        bool read;
    } cases[] = {{134217688, 134217712, true}, {134217704, 134217728, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fileSize);
        const std::string record(c.recordSize, 'b');
        fs::create_directories(root());
        // Flags 0: the header form without compression, so the file has the size asked for.
        test::writeFile(logs().currentPath("big"), encryptString(dataKey_ + "big", record, 0));
        ASSERT_EQ(fs::file_size(logs().currentPath("big")), c.fileSize);
        const std::string read = logs().readVelkLog("big");
        EXPECT_EQ(read.empty(), !c.read);
        // The strings are compared inside a bool, so a mismatch does not print 128 MiB of text.
        EXPECT_TRUE(read.empty() || read == record);
    }
}

TEST_F(FolderLogsTest, DamagedMissingOrOtherAccountsFilesReadEmpty) {
    ASSERT_TRUE(logs().writeVelkLog("r", std::string(1000, 'd')));
    const fs::path path = logs().currentPath("r");
    const std::string good = test::readFile(path);
    std::string flipped = good;
    flipped[flipped.size() / 2] ^= 0x01;

    testing::internal::CaptureStdout();  // the record cipher reports failures there
    for (const std::string& damaged : {good.substr(0, good.size() / 2), flipped, std::string()}) {
        test::writeFile(path, damaged);
        EXPECT_EQ(logs().readVelkLog("r"), "");
    }
    fs::remove(path);
    EXPECT_EQ(logs().readVelkLog("r"), "");
    // A folder at the record's path must read as empty too, not throw. It is removed again below
    // because the path is needed for a file.
    fs::create_directory(path);
    EXPECT_EQ(logs().readVelkLog("r"), "");
    fs::remove(path);

    // Another account neither finds the first one's files nor reads them in its own place.
    test::writeFile(path, good);
    EXPECT_EQ(logs().readVelkLog("r", "another key"), "");
    userUuid_ = "7c1d9e4b-2a3f-4b5c-8d6e-0f1a2b3c4d5e";
    dataKey_ = std::string(32, '\x33');
    // The user uuid is part of the hashed file name, so the new account looks at a different path.
    EXPECT_NE(logs().currentPath("r"), path);
    EXPECT_EQ(logs().readVelkLog("r"), "");
    // Now the file is found under the second account's name, and only the differing data key keeps
    // it from being read.
    test::writeFile(logs().currentPath("r"), good);
    EXPECT_EQ(logs().readVelkLog("r"), "");
    testing::internal::GetCapturedStdout();
}

// The three names counted at the end are the current copy, the stamped copy of hour 3 and the
// folder standing in for hour 4's copy; a leftover temporary would be a fourth.
TEST_F(FolderLogsTest, AFailedWriteKeepsTheCurrentCopy) {
    ASSERT_TRUE(logs().writeVelkLog("r", "kept"));
    // A folder where the stamped copy must go: nothing is replaced.
    now_ += std::chrono::hours(1);
    // The inner folder keeps the obstacle from being empty, and a file cannot be renamed over a
    // folder.
    fs::create_directories(logs().stampedPath("r", now_) / "inside");
    EXPECT_FALSE(logs().writeVelkLog("r", "lost"));
    EXPECT_EQ(logs().readVelkLog("r"), "kept");
    // A file where the logs' folder must go.
    const FolderLogs blocked(dir_ / "file",
                             {[] { return std::string("u"); }, [] { return std::string(32, 'k'); }});
    test::writeFile(dir_ / "file", "x");
    EXPECT_FALSE(blocked.writeVelkLog("r", "x"));
    // No temporary file stays behind.
    EXPECT_EQ(files().size(), 3u);
}

TEST_F(FolderLogsTest, BothCopiesAreOnlyEverRenamedIntoPlace) {
    // This write comes before the watch because the folder must exist to be watched, and so that
    // both copies are there to be replaced.
    ASSERT_TRUE(logs().writeVelkLog("r", "first"));
    // Non-blocking, so the read loop below ends once the queue is drained instead of waiting for
    // more events.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, root().c_str(), IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO), 0);
    ASSERT_TRUE(logs().writeVelkLog("r", std::string(5000, 's')));
    ASSERT_TRUE(logs().writeVelkLog("r", "third"));

    // What happened to each name: an existing copy is never opened for writing or truncated.
    std::map<std::string, std::vector<std::uint32_t>> events;
    // The bytes are read as inotify_event structures, so the buffer needs their alignment.
    alignas(inotify_event) char buffer[16384];
    for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;) {
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            events[event->len > 0 ? event->name : ""].push_back(event->mask);
            // The name after each structure takes len bytes, padding included, so the next event
            // starts that much further on.
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    ::close(watch);
    // One rename for each of the two watched writes. The clock stands still, so both go to the
    // same stamped name, and any write in place would add a modify or close event to the list.
    const std::vector<std::uint32_t> renamedTwice = {IN_MOVED_TO, IN_MOVED_TO};
    EXPECT_EQ(events[logs().currentPath("r").filename().string()], renamedTwice);
    EXPECT_EQ(events[logs().stampedPath("r", now_).filename().string()], renamedTwice);
    EXPECT_EQ(logs().readVelkLog("r"), "third");
}

TEST_F(FolderLogsTest, AWriterKilledMidWriteLeavesAWholeRecord) {
    constexpr std::size_t kWritesBeforeKill = 5;
    std::size_t lastWritten = 0;
    {
        test::ChildProcess helper({NIMBORA_FOLDER_LOGS_CRASH_HELPER, root().string()});
        for (std::size_t writes = 0; writes < kWritesBeforeKill; ++writes) {
            const std::optional<std::string> line = helper.readLine(std::chrono::seconds(60));
            ASSERT_TRUE(line && line->starts_with("wrote ")) << "the helper stopped writing";
            // The prefix "wrote " has six characters, so "wrote 4" gives 4.
            lastWritten = std::stoul(line->substr(6));
        }
        // SIGKILL cannot be caught, so the helper gets no chance to finish or tidy up a write.
        ASSERT_EQ(::kill(helper.pid(), SIGKILL), 0);
        const std::optional<int> status = helper.wait(std::chrono::seconds(30));
        ASSERT_TRUE(status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
    }
    const FolderLogs logs = test::crashTestFolderLogs(root());
    const std::optional<std::size_t> current =
        test::crashTestLogNumber(logs.readVelkLog(test::kCrashLogName));
    ASSERT_TRUE(current) << "the current copy is not a whole record";
    // The helper prints a number only after its write succeeded, so the current copy is at least
    // that new. It can be newer, because writing goes on until the signal arrives.
    EXPECT_GE(*current, lastWritten);
    // Every stamped copy (the hour may have turned meanwhile) holds a whole record too.
    const std::string currentName = logs.currentPath(test::kCrashLogName).filename().string();
    int stampedCopies = 0;
    for (const auto& entry : fs::directory_iterator(root())) {
        const std::string name = entry.path().filename().string();
        // A stamp is nine characters long, a dash and eight digits; other names, such as a
        // temporary the kill left behind, are passed over.
        if (name.size() != currentName.size() + 9 || !name.starts_with(currentName)) continue;
        ++stampedCopies;
        // This key text must agree with the data key that crashTestFolderLogs sets up.
        const std::string record =
            UuidRecordStore::readElkFile(entry.path(), std::string(32, 'k') + test::kCrashLogName);
        EXPECT_TRUE(test::crashTestLogNumber(record)) << name;
    }
    EXPECT_GE(stampedCopies, 1);
}

}  // namespace
}  // namespace nimbora
