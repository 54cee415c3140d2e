// Local wall-clock time in whole seconds, as the block stores' access records and their index
// file keep it, and its ISO 8601 basic text ("20120914T134507").
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace nimbora {

using LocalTime = std::chrono::local_seconds;

// The source of "now" for a block store; tests pass a clock they can move.
using LocalClock = std::function<LocalTime()>;

// The current local time (the system's time zone rules), truncated to whole seconds.
LocalTime localTimeNow();

// "YYYYMMDDTHHMMSS".
inline constexpr std::size_t kIsoBasicTimeLength = 15;
std::string formatIsoBasic(LocalTime time);

// Reads exactly the form formatIsoBasic writes (years 0000-9999, a real calendar date, hours 00-23,
// minutes and seconds 00-59); anything else gives no value.
std::optional<LocalTime> parseIsoBasic(std::string_view text);

}  // namespace nimbora
