// The kit's log: one line per event worth noting, each beginning with "fskit: ". The kit depends
// on nothing of the core, so it writes to the standard error stream until the program installs a
// handler that forwards its lines to the program's own log.
#pragma once

#include <functional>
#include <string_view>

namespace nimbora::fskit {

// Receives each line, "fskit: " included, without a line break. May be called from any thread.
using KitLogHandler = std::function<void(std::string_view line)>;

// Installs `handler` for the whole process; null restores the standard error stream. Install it
// before any storage is mounted.
void setKitLogHandler(KitLogHandler handler);

void kitLog(std::string_view line);

}  // namespace nimbora::fskit
