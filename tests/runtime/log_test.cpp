/*
 * Checks the text, filtering and thread safety of the process's log. Most tests swap in a
 * CapturedLog, write through the stream helpers or logMessage(), and compare the collected level
 * and line pairs exactly. The sink and the set of debug categories are shared by the whole
 * process, so the helper classes put them back when they go out of scope. The environment setting
 * is tested in a child process, since it takes effect only at the log's first use.
 */
#include "core/runtime/Log.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/core/ChildProcess.h"

namespace nimbora {
namespace {

// Collects the lines of the process's log while it lives.
class CapturedLog {
  public:
    // setLogSink() hands back the sink it replaces, which is kept for the destructor. The new sink
    // captures this, so the object has to stay where it is for as long as it is installed.
    CapturedLog() {
        previous_ = setLogSink([this](LogLevel level, std::string_view line) {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(level, std::string(line));
        });
    }
    // Capturing objects must end in the reverse order of their creation, or an older sink would be
    // put back over a newer one.
    ~CapturedLog() { setLogSink(std::move(previous_)); }

    // A copy made under the lock, because other threads may still be adding lines.
    std::vector<std::pair<LogLevel, std::string>> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

  private:
    LogSink previous_;
    mutable std::mutex mutex_;
    std::vector<std::pair<LogLevel, std::string>> lines_;
};

using Lines = std::vector<std::pair<LogLevel, std::string>>;

// Each line shows its category and, unless it is Info, its level; line breaks inside a message
// become spaces and trailing ones are dropped.
TEST(Log, EachMessageIsOneLineWithItsCategoryAndLevel) {
    CapturedLog log;
    // The stream's message ends here with a line break that must not appear in the line.
    logError(LogCategory::Drive) << "Cannot write " << 42 << "\n";
    // The inner break becomes one space, while the final carriage return and line feed both
    // vanish: "first second".
    logMessage(LogLevel::Warning, LogCategory::Mirror, "first\nsecond\r\n");
    // An empty message still gives a line, made of the category and the space after it.
    logInfo(LogCategory::Sync) << "";
    logInfo(LogCategory::Transfer) << "Block 7 uploaded";
    logWarning(LogCategory::Session) << "NIMBORA_PORT: \"x\" is not a port number; ignored";
    logError(LogCategory::Cloudify) << "Cloudify of \"/a\": 1 file was not uploaded";
    logInfo(LogCategory::Gui) << "CoreInterface::unmount u1";
    EXPECT_EQ(
        log.lines(),
        (Lines{{LogLevel::Error, "[drive] error: Cannot write 42"},
               {LogLevel::Warning, "[mirror] warning: first second"},
               {LogLevel::Info, "[sync] "},
               {LogLevel::Info, "[transfer] Block 7 uploaded"},
               {LogLevel::Warning, "[session] warning: NIMBORA_PORT: \"x\" is not a port number; ignored"},
               {LogLevel::Error, "[cloudify] error: Cloudify of \"/a\": 1 file was not uploaded"},
               {LogLevel::Info, "[gui] CoreInterface::unmount u1"}}));
}

TEST(Log, IdenticalMessagesInARowAreCountedNotRepeated) {
    CapturedLog log;
    // The first message is written at once and the other 999 are only counted.
    for (int i = 0; i < 1000; ++i) logWarning(LogCategory::Transfer) << "bad reply";
    // The count is not out yet: it is written when a different message arrives, which happens with
    // "other" below.
    EXPECT_EQ(log.lines(), (Lines{{LogLevel::Warning, "[transfer] warning: bad reply"}}));
    logWarning(LogCategory::Transfer) << "other";
    // Written in full again, since only the message directly before is compared and "other" came
    // between.
    logWarning(LogCategory::Transfer) << "bad reply";
    // The same text in another category or at another level is another line.
    logWarning(LogCategory::Session) << "bad reply";
    logError(LogCategory::Session) << "bad reply";
    EXPECT_EQ(log.lines(), (Lines{{LogLevel::Warning, "[transfer] warning: bad reply"},
                                  {LogLevel::Warning, "[transfer] warning: last message repeated 999 times"},
                                  {LogLevel::Warning, "[transfer] warning: other"},
                                  {LogLevel::Warning, "[transfer] warning: bad reply"},
                                  {LogLevel::Warning, "[session] warning: bad reply"},
                                  {LogLevel::Error, "[session] error: bad reply"}}));
}

// Restores the debug categories of the environment when it ends.
class DebugCategories {
  public:
    // Goes back to what the environment asks for, or to no category if the variable is not set,
    // instead of remembering an earlier set.
    ~DebugCategories() {
        const char* names = std::getenv(kLogDebugVariable);
        setDebugLogCategories(names == nullptr ? "" : names);
    }
};

// What NIMBORA_LOG_DEBUG may hold, and which categories' debug lines are then written.
TEST(Log, DebugLinesAreWrittenOnlyForTheCategoriesNamed) {
    const std::vector<LogCategory> all{LogCategory::Drive,    LogCategory::Mirror,  LogCategory::Sync,
                                       LogCategory::Transfer, LogCategory::Session, LogCategory::Cloudify,
                                       LogCategory::Gui};
    struct Case {
        const char* names;
        std::vector<LogCategory> on;
        std::vector<std::string> unknown;
    };
    // Names are separated by commas, surrounding spaces and letter case do not matter, and empty
    // items are skipped. An unknown name is returned to the caller while the known ones beside it
    // still take effect. A space does not separate, so "drive mirror" is one unknown name.
    const std::vector<Case> cases{
        {"", {}, {}},
        {"drive", {LogCategory::Drive}, {}},
        {"drive,mirror", {LogCategory::Drive, LogCategory::Mirror}, {}},
        {" Sync , TRANSFER ,", {LogCategory::Sync, LogCategory::Transfer}, {}},
        {"all", all, {}},
        {"gui,All", all, {}},
        {"drvie,session,", {LogCategory::Session}, {"drvie"}},
        {"kit, ,cloudify", {LogCategory::Cloudify}, {"kit"}},
        {"drive mirror", {}, {"drive mirror"}},
    };
    // Declared outside the loop: each case replaces the whole set, and only the last one needs
    // undoing.
    DebugCategories restore;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.names);
        EXPECT_EQ(setDebugLogCategories(c.names), c.unknown);
        // A new capture for each case, so that lines of an earlier case cannot hide a missing one.
        CapturedLog log;
        Lines expected;
        // Info lines are expected for every category and debug lines only for those switched on.
        // With "drive" that makes three lines for drive and one for each of the other six, nine in
        // all.
        for (const LogCategory category : all) {
            const bool on = std::find(c.on.begin(), c.on.end(), category) != c.on.end();
            EXPECT_EQ(debugLogEnabled(category), on) << logCategoryName(category);
            logDebug(category) << "detail of " << logCategoryName(category);
            // Debug messages can also come in through logMessage(), which has to obey the same
            // filter as the stream.
            logMessage(LogLevel::Debug, category, "more");
            logInfo(category) << "info";
            const std::string prefix = "[" + std::string(logCategoryName(category)) + "] ";
            if (on)
                expected.emplace_back(LogLevel::Debug,
                                      prefix + "debug: detail of " + std::string(logCategoryName(category)));
            if (on) expected.emplace_back(LogLevel::Debug, prefix + "debug: more");
            expected.emplace_back(LogLevel::Info, prefix + "info");
        }
        EXPECT_EQ(log.lines(), expected);
    }
}

// Counts how often it is written to a stream.
struct CountedValue {
    // A pointer, because the value is streamed as const and the count has to reach the test.
    int* written;
    friend std::ostream& operator<<(std::ostream& out, const CountedValue& value) {
        ++*value.written;
        return out << "value";
    }
};

// A debug stream of a category whose debug lines are off does not even format its values.
TEST(Log, AnOffDebugStreamFormatsNothing) {
    DebugCategories restore;
    setDebugLogCategories("mirror");
    int written = 0;
    CapturedLog log;
    // The object is still constructed; what must not happen is the call of its output operator.
    logDebug(LogCategory::Drive) << CountedValue{&written};
    EXPECT_EQ(written, 0);
    logDebug(LogCategory::Mirror) << CountedValue{&written};
    EXPECT_EQ(written, 1);
    EXPECT_EQ(log.lines(), (Lines{{LogLevel::Debug, "[mirror] debug: value"}}));
}

// Run only as the child of the test below, with NIMBORA_LOG_DEBUG set: writes to the standard
// error stream, as a program does.
TEST(Log, DISABLED_WritesAsTheEnvironmentAsks) {
    // Only mirror is named by the parent, so the first line must appear and the second must not,
    // while the info line needs no permission.
    logDebug(LogCategory::Mirror) << "shown";
    logDebug(LogCategory::Drive) << "hidden";
    logInfo(LogCategory::Drive) << "plain";
}

// NIMBORA_LOG_DEBUG is read at the log's first use; a name in it that is no category is reported
// before the first line.
TEST(Log, TheEnvironmentTurnsDebugLinesOn) {
    // On Linux this link names the running test program, which is started again as the child.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    // The shell merges standard error into standard output, so the log's lines arrive with the
    // others. Since exec replaces the shell, the exit status is the test program's own. The
    // program and its two options are passed as arguments, which spares them any quoting.
    test::ChildProcess child(
        {"sh", "-c", "exec \"$0\" \"$1\" \"$2\" 2>&1", self,
         "--gtest_filter=Log.DISABLED_WritesAsTheEnvironmentAsks", "--gtest_also_run_disabled_tests"},
        test::ChildProcess::Stop::kEndOfInput, {std::string(kLogDebugVariable) + "=mirror,bogus"});
    std::vector<std::string> lines;  // the log's lines among GoogleTest's
    while (const std::optional<std::string> line = child.readLine(std::chrono::seconds(60))) {
        // GoogleTest's own lines start with a bracket followed by a space, a dash or an equals
        // sign, as in "[ RUN", whereas a log line has its category name right after the bracket.
        if (line->starts_with("[") && !line->starts_with("[ ") && !line->starts_with("[-") &&
            !line->starts_with("[=")) {
            lines.push_back(*line);
        }
    }
    const std::optional<int> status = child.wait(std::chrono::seconds(60));
    // A child that crashed or failed is ruled out before its lines are compared.
    ASSERT_TRUE(status.has_value() && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "[session] warning: NIMBORA_LOG_DEBUG: \"bogus\" is no log category (drive, mirror, "
                         "sync, transfer, session, cloudify, gui or all); ignored",
                         "[mirror] debug: shown", "[drive] plain"}));
}

TEST(Log, LinesOfConcurrentThreadsStayWhole) {
    CapturedLog log;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            // Each text is unique through its thread and line number, so none is swallowed as a
            // repetition and all 4 * 200 = 800 lines must arrive.
            for (int i = 0; i < 200; ++i)
                logInfo(LogCategory::Sync) << "thread " << t << " line " << i << " end";
        });
    }
    // All threads have to end before the lines are read, or the count could fall short.
    for (std::thread& thread : threads) thread.join();
    const Lines lines = log.lines();
    ASSERT_EQ(lines.size(), 800u);
    // The order among threads is left open. Checking both the beginning and the end of a line
    // shows that no two were mixed together.
    for (const auto& [level, line] : lines) {
        EXPECT_EQ(line.rfind("[sync] thread ", 0), 0u) << line;
        EXPECT_EQ(line.substr(line.size() - 4), " end") << line;
    }
}

}  // namespace
}  // namespace nimbora
