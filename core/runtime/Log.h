// The core's one log: one line per message, from any thread, to the standard error stream unless
// a sink is installed (tests, the GUI). Every message belongs to one category, named at the call:
//     logError(LogCategory::Drive) << "Cannot write " << path << ": " << reason;
// and each line shows it, with the level unless it is Info:
//     [drive] error: Cannot write /x: No space left on device
//     [session] Sign-in: result 0
// Debug lines are dropped unless debug lines are on for their category: NIMBORA_LOG_DEBUG holds
// the names of those categories, separated by commas, or "all" (read at the log's first use).
// A line identical to the one written just before it, and arriving within kLogRepeatWindow of it,
// is counted instead of written; the count is written as "last message repeated N times", with
// that line's category and level, before the next line that is written.
#pragma once

#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace nimbora {

enum class LogLevel { Debug, Info, Warning, Error };

// The subsystems a line can come from; a small fixed set, so that a reader can filter by it.
enum class LogCategory { Drive, Mirror, Sync, Transfer, Session, Cloudify, Gui };

inline constexpr std::chrono::seconds kLogRepeatWindow{10};

// The environment variable that names the categories whose debug lines are written.
inline constexpr const char* kLogDebugVariable = "NIMBORA_LOG_DEBUG";

// The category's name as lines show it: "drive", "mirror", "sync", "transfer", "session",
// "cloudify", "gui".
std::string_view logCategoryName(LogCategory category);

// Receives each line (without its line break). Called under the log's lock, so lines never
// interleave; a sink must not log itself.
using LogSink = std::function<void(LogLevel level, std::string_view line)>;

// Installs `sink` for the whole process and returns the one it replaces; null restores the
// standard error stream.
LogSink setLogSink(LogSink sink);

// Turns debug lines on for the categories that `names` lists (as NIMBORA_LOG_DEBUG does: names
// separated by commas, in any case, blanks around them ignored; "all" for every category) and off
// for the others. Returns the listed names that are no category; they are ignored.
std::vector<std::string> setDebugLogCategories(std::string_view names);

// True when debug lines of `category` are written.
bool debugLogEnabled(LogCategory category);

// Logs `message` as one line of `category`: line breaks inside it become spaces, trailing ones are
// dropped.
void logMessage(LogLevel level, LogCategory category, std::string_view message);

// Collects a message with << and logs it when destroyed, at the end of the statement. A debug
// stream whose category has debug lines off collects nothing.
class LogStream {
  public:
    LogStream(LogLevel level, LogCategory category)
        : level_(level), category_(category), on_(level != LogLevel::Debug || debugLogEnabled(category)) {}
    ~LogStream() {
        if (on_) logMessage(level_, category_, text_.view());
    }
    LogStream(const LogStream&) = delete;
    LogStream& operator=(const LogStream&) = delete;

    template <class T>
    LogStream& operator<<(const T& value) {
        if (on_) text_ << value;
        return *this;
    }

  private:
    LogLevel level_;
    LogCategory category_;
    bool on_;
    std::ostringstream text_;
};

inline LogStream logDebug(LogCategory category) {
    return LogStream(LogLevel::Debug, category);
}
inline LogStream logInfo(LogCategory category) {
    return LogStream(LogLevel::Info, category);
}
inline LogStream logWarning(LogCategory category) {
    return LogStream(LogLevel::Warning, category);
}
inline LogStream logError(LogCategory category) {
    return LogStream(LogLevel::Error, category);
}

}  // namespace nimbora
