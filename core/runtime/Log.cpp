#include "core/runtime/Log.h"

#include <cstdio>
#include <mutex>
#include <utility>

namespace nimbora {
namespace {

using Clock = std::chrono::steady_clock;

struct LogState {
    std::mutex mutex;
    LogSink sink;          // empty: standard error
    std::string lastLine;  // the last line written
    LogLevel lastLevel = LogLevel::Info;
    Clock::time_point lastWritten;  // when lastLine was written
    unsigned long repeated = 0;     // copies of lastLine counted since
};

// Never destroyed: threads may log while the process exits.
LogState& state() {
    static LogState* const logState = new LogState;
    return *logState;
}

void write(LogState& log, LogLevel level, std::string_view line) {
    if (log.sink) {
        log.sink(level, line);
        return;
    }
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

void writeRepeatCount(LogState& log) {
    if (log.repeated == 0) return;
    write(log, log.lastLevel, "last message repeated " + std::to_string(log.repeated) + " times");
    log.repeated = 0;
}

std::string oneLine(std::string_view message) {
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.remove_suffix(1);
    std::string line(message);
    for (char& c : line) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return line;
}

}  // namespace

LogSink setLogSink(LogSink sink) {
    LogState& log = state();
    std::lock_guard lock(log.mutex);
    writeRepeatCount(log);
    log.lastLine.clear();
    return std::exchange(log.sink, std::move(sink));
}

void logMessage(LogLevel level, std::string_view message) {
    std::string line = oneLine(message);
    LogState& log = state();
    std::lock_guard lock(log.mutex);
    const Clock::time_point now = Clock::now();
    if (!log.lastLine.empty() && line == log.lastLine && level == log.lastLevel &&
        now - log.lastWritten < kLogRepeatWindow) {
        ++log.repeated;
        return;
    }
    writeRepeatCount(log);
    write(log, level, line);
    log.lastLine = std::move(line);
    log.lastLevel = level;
    log.lastWritten = now;
}

}  // namespace nimbora
