// The core's log lines written while the object lives.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/Log.h"

namespace nimbora::test {

// Installs a sink that stores each line's text and drops its level, and puts the previous sink
// back on destruction, so nested captures must end in reverse order.
class LogCapture {
  public:
    LogCapture() {
        previous_ = setLogSink([this](LogLevel, std::string_view line) {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(line);
        });
    }
    ~LogCapture() { setLogSink(previous_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Returns a copy, so the caller can inspect it while other threads keep logging.
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

  private:
    LogSink previous_;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;  // guarded by mutex_
};

}  // namespace nimbora::test
