#include "core/runtime/Log.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace nimbora {
namespace {

// Collects the lines of the process's log while it lives.
class CapturedLog {
  public:
    CapturedLog() {
        previous_ = setLogSink([this](LogLevel level, std::string_view line) {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(level, std::string(line));
        });
    }
    ~CapturedLog() { setLogSink(std::move(previous_)); }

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

TEST(Log, EachMessageIsOneLineWithItsLevel) {
    CapturedLog log;
    logError() << "Cannot write " << 42 << "\n";
    logMessage(LogLevel::Warning, "first\nsecond\r\n");
    logInfo() << "";
    EXPECT_EQ(log.lines(), (Lines{{LogLevel::Error, "Cannot write 42"},
                                  {LogLevel::Warning, "first second"},
                                  {LogLevel::Info, ""}}));
}

TEST(Log, IdenticalMessagesInARowAreCountedNotRepeated) {
    CapturedLog log;
    for (int i = 0; i < 1000; ++i) logWarning() << "bad reply";
    EXPECT_EQ(log.lines(), (Lines{{LogLevel::Warning, "bad reply"}}));
    logWarning() << "other";
    logWarning() << "bad reply";
    EXPECT_EQ(log.lines(), (Lines{{LogLevel::Warning, "bad reply"},
                                  {LogLevel::Warning, "last message repeated 999 times"},
                                  {LogLevel::Warning, "other"},
                                  {LogLevel::Warning, "bad reply"}}));
}

TEST(Log, LinesOfConcurrentThreadsStayWhole) {
    CapturedLog log;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) logInfo() << "thread " << t << " line " << i << " end";
        });
    }
    for (std::thread& thread : threads) thread.join();
    const Lines lines = log.lines();
    ASSERT_EQ(lines.size(), 800u);
    for (const auto& [level, line] : lines) {
        EXPECT_EQ(line.rfind("thread ", 0), 0u) << line;
        EXPECT_EQ(line.substr(line.size() - 4), " end") << line;
    }
}

}  // namespace
}  // namespace nimbora
