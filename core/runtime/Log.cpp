/*
 * Turns messages into prefixed single lines, folds quick repeats into a count and writes to the
 * sink or standard error. logMessage drops disabled debug messages by an atomic mask and builds
 * its text before it takes the lock; comparing, counting and writing then happen under the one
 * mutex, which keeps lines and their counts in order. The shared state reads the environment
 * variable when it is first used and holds any complaint about it until a line is logged.
 */
#include "core/runtime/Log.h"

#include <array>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

namespace nimbora {
namespace {

using Clock = std::chrono::steady_clock;

// Indexed by the value of LogCategory, so the order must follow the enum. The names must stay
// lowercase for isCategoryName to match them.
constexpr std::array<std::string_view, 7> kCategoryNames{"drive",   "mirror",   "sync", "transfer",
                                                         "session", "cloudify", "gui"};
// Seven names give (1 << 7) - 1 = 127, one bit for each category.
constexpr unsigned kAllCategories = (1u << kCategoryNames.size()) - 1;

unsigned categoryBit(LogCategory category) {
    return 1u << static_cast<unsigned>(category);
}

std::string_view trimmedCategoryName(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

bool isCategoryName(std::string_view given, std::string_view name) {
    if (given.size() != name.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        // Only the given text is lowered. The cast matters because tolower is undefined for a
        // negative char value.
        if (std::tolower(static_cast<unsigned char>(given[i])) != name[i]) return false;
    }
    return true;
}

struct DebugChoice {
    unsigned mask = 0;
    std::vector<std::string> unknown;
};

// "drive, Sync,foo" sets bits 0 and 2, so the mask is 5, and returns "foo" as unknown. Empty
// items, as in "drive,,sync", are skipped without being reported.
DebugChoice parseDebugCategories(std::string_view names) {
    DebugChoice choice;
    while (!names.empty()) {
        const std::size_t comma = names.find(',');
        const std::string_view name = trimmedCategoryName(names.substr(0, comma));
        names = comma == std::string_view::npos ? std::string_view() : names.substr(comma + 1);
        if (name.empty()) continue;
        if (isCategoryName(name, "all")) {
            // Parsing goes on after "all", so that unknown names behind it are still reported.
            choice.mask = kAllCategories;
            continue;
        }
        bool known = false;
        for (std::size_t i = 0; i < kCategoryNames.size() && !known; ++i) {
            if (isCategoryName(name, kCategoryNames[i])) {
                choice.mask |= 1u << i;
                known = true;
            }
        }
        if (!known) choice.unknown.emplace_back(name);
    }
    return choice;
}

struct LogState {
    LogState() {
        const char* names = std::getenv(kLogDebugVariable);
        const DebugChoice choice = parseDebugCategories(names == nullptr ? "" : names);
        debugMask = choice.mask;
        for (const std::string& name : choice.unknown) {
            // Stored instead of logged: this constructor runs while state() initializes its
            // static, and logging would enter state() again.
            setupProblems.push_back(std::string(kLogDebugVariable) + ": \"" + name +
                                    "\" is no log category (drive, mirror, sync, transfer, session, "
                                    "cloudify, gui or all); ignored");
        }
    }

    std::atomic<unsigned> debugMask;  // one bit per category whose debug lines are written
    std::mutex mutex;
    LogSink sink;                            // guarded by mutex; empty: standard error
    std::vector<std::string> setupProblems;  // guarded by mutex; written before the first line
    std::string lastLine;                    // guarded by mutex; the last line written
    LogLevel lastLevel = LogLevel::Info;     // guarded by mutex
    Clock::time_point lastWritten;           // guarded by mutex; when lastLine was written
    unsigned long repeated = 0;              // guarded by mutex; copies of lastLine counted since
    std::string repeatPrefix;                // guarded by mutex; lastLine's category and level
};

// Never destroyed: threads may log while the process exits.
LogState& state() {
    static LogState* const logState = new LogState;
    return *logState;
}

// "[drive] ", "[drive] warning: ", ...
std::string linePrefix(LogLevel level, LogCategory category) {
    std::string prefix = "[";
    prefix += logCategoryName(category);
    prefix += "] ";
    switch (level) {
        case LogLevel::Debug:
            prefix += "debug: ";
            break;
        case LogLevel::Info:
            break;
        case LogLevel::Warning:
            prefix += "warning: ";
            break;
        case LogLevel::Error:
            prefix += "error: ";
            break;
    }
    return prefix;
}

// The caller holds log.mutex, which guards the sink and keeps a line and its break together.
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
    // Uses the level and prefix of the repeated line, not those of the line about to follow.
    write(log, log.lastLevel,
          log.repeatPrefix + "last message repeated " + std::to_string(log.repeated) + " times");
    log.repeated = 0;
}

void appendOneLine(std::string& line, std::string_view message) {
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.remove_suffix(1);
    // Only the message part is rewritten. Trailing breaks are already gone, so they leave no
    // blanks: "a\nb\n" becomes "a b".
    const std::size_t start = line.size();
    line += message;
    for (std::size_t i = start; i < line.size(); ++i) {
        if (line[i] == '\n' || line[i] == '\r') line[i] = ' ';
    }
}

void writeSetupProblems(LogState& log) {
    // The exchange empties the list first, so each problem is written once.
    for (const std::string& problem : std::exchange(log.setupProblems, {})) {
        std::string line = linePrefix(LogLevel::Warning, LogCategory::Session);
        appendOneLine(line, problem);
        write(log, LogLevel::Warning, line);
    }
}

}  // namespace

std::string_view logCategoryName(LogCategory category) {
    const auto index = static_cast<std::size_t>(category);
    return index < kCategoryNames.size() ? kCategoryNames[index] : std::string_view("?");
}

LogSink setLogSink(LogSink sink) {
    LogState& log = state();
    std::lock_guard lock(log.mutex);
    // The pending count belongs to lines the old sink received, so it goes there before the
    // switch. Clearing lastLine then makes the new sink get its first line in full, even if it
    // equals the last one.
    writeRepeatCount(log);
    log.lastLine.clear();
    return std::exchange(log.sink, std::move(sink));
}

std::vector<std::string> setDebugLogCategories(std::string_view names) {
    DebugChoice choice = parseDebugCategories(names);
    // Relaxed order is enough, as the mask stands alone and no other data is published through it.
    state().debugMask.store(choice.mask, std::memory_order_relaxed);
    return std::move(choice.unknown);
}

bool debugLogEnabled(LogCategory category) {
    return (state().debugMask.load(std::memory_order_relaxed) & categoryBit(category)) != 0;
}

void logMessage(LogLevel level, LogCategory category, std::string_view message) {
    if (level == LogLevel::Debug && !debugLogEnabled(category)) return;
    std::string prefix = linePrefix(level, category);
    std::string line = prefix;
    appendOneLine(line, message);
    LogState& log = state();
    std::lock_guard lock(log.mutex);
    writeSetupProblems(log);
    const Clock::time_point now = Clock::now();
    // The window runs from the last written copy, and counted copies do not extend it. The same
    // line at 0, 4, 9 and 11 seconds is written, counted twice, and at 11 written again after
    // "last message repeated 2 times".
    if (!log.lastLine.empty() && line == log.lastLine && level == log.lastLevel &&
        now - log.lastWritten < kLogRepeatWindow) {
        ++log.repeated;
        return;
    }
    // Has to run before the fields below are replaced, since it reports on the previous line.
    writeRepeatCount(log);
    write(log, level, line);
    log.lastLine = std::move(line);
    log.lastLevel = level;
    log.lastWritten = now;
    log.repeatPrefix = std::move(prefix);
}

}  // namespace nimbora
