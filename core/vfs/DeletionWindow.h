// Which deletions a manifest carries: those of the last 7 days, on both the writing and the
// reading side.
#pragma once

#include <cstdint>

namespace nimbora {

inline constexpr std::int64_t kDeletionWindowMillis = 604800000;

// True when a deletion at `time` (ms) lies strictly after `now` (ms, server-corrected) less 7 days.
inline bool isRecentDeletion(std::uint64_t time, std::int64_t now) {
    const std::int64_t threshold = now - kDeletionWindowMillis;
    return threshold < 0 || time > static_cast<std::uint64_t>(threshold);
}

}  // namespace nimbora
