/*
 * Turns times in seconds into change times in milliseconds, with 0 for what would be negative.
 */
#include "core/vfs/EntryTimes.h"

namespace nimbora {

std::uint64_t fileChangeTime(std::int64_t seconds, std::int64_t offsetMillis) {
    const std::int64_t millis = entrySeconds(seconds) * 1000 + offsetMillis;
    return millis > 0 ? static_cast<std::uint64_t>(millis) : 0;
}

std::int64_t receivedSeconds(std::uint32_t seconds, std::uint64_t nimboraTime) {
    constexpr std::uint32_t kTopBit = 0x80000000;
    // With no nimboraTime, a value with the top bit set, such as 0x80000005, gives 0; with one, it
    // stays 2147483653.
    return nimboraTime == 0 && (seconds & kTopBit) != 0 ? 0 : std::int64_t{seconds};
}

std::uint64_t receivedChangeTime(std::uint32_t mtime, std::uint64_t nimboraTime) {
    return nimboraTime != 0 ? nimboraTime : static_cast<std::uint64_t>(receivedSeconds(mtime, 0)) * 1000;
}

}  // namespace nimbora
