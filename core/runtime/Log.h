// The core's one log: one line per message, from any thread, to the standard error stream unless
// a sink is installed (tests, the GUI). A message identical to the one written just before it, and
// arriving within kLogRepeatWindow of it, is counted instead of written; the count is written as
// "last message repeated N times" before the next line that is written.
#pragma once

#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>

namespace nimbora {

enum class LogLevel { Info, Warning, Error };

inline constexpr std::chrono::seconds kLogRepeatWindow{10};

// Receives each line (without its line break). Called under the log's lock, so lines never
// interleave; a sink must not log itself.
using LogSink = std::function<void(LogLevel level, std::string_view line)>;

// Installs `sink` for the whole process and returns the one it replaces; null restores the
// standard error stream.
LogSink setLogSink(LogSink sink);

// Logs `message` as one line: line breaks inside it become spaces, trailing ones are dropped.
void logMessage(LogLevel level, std::string_view message);

// Collects a message with << and logs it when destroyed, at the end of the statement:
//     logError() << "Cannot write " << path << ": " << reason;
class LogStream {
  public:
    explicit LogStream(LogLevel level) : level_(level) {}
    ~LogStream() { logMessage(level_, text_.view()); }
    LogStream(const LogStream&) = delete;
    LogStream& operator=(const LogStream&) = delete;

    template <class T>
    LogStream& operator<<(const T& value) {
        text_ << value;
        return *this;
    }

  private:
    LogLevel level_;
    std::ostringstream text_;
};

inline LogStream logInfo() {
    return LogStream(LogLevel::Info);
}
inline LogStream logWarning() {
    return LogStream(LogLevel::Warning);
}
inline LogStream logError() {
    return LogStream(LogLevel::Error);
}

}  // namespace nimbora
