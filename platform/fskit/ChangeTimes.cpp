/*
 * Keeps the latest noted time for each inode in one map under one mutex. A new inode that meets a
 * full map first makes record drop the older half.
 */
#include "platform/fskit/ChangeTimes.h"

#include <algorithm>
#include <vector>

namespace nimbora::fskit {

void ChangeTimes::record(std::uint64_t inode, FileTime time) {
    std::lock_guard lock(mutex_);
    if (const auto it = times_.find(inode); it != times_.end()) {
        it->second.ticks = std::max(it->second.ticks, time.ticks);
        return;
    }
    // Only a new inode gets here, so updating a known one never costs others their times.
    if (times_.size() >= kMaxFiles) forgetOlderHalfLocked();
    times_.emplace(inode, time);
}

FileTime ChangeTimes::lastChange(std::uint64_t inode) const {
    std::lock_guard lock(mutex_);
    const auto it = times_.find(inode);
    return it == times_.end() ? FileTime{} : it->second;
}

void ChangeTimes::forgetOlderHalfLocked() {
    std::vector<std::uint64_t> ticks;
    ticks.reserve(times_.size());
    for (const auto& [inode, time] : times_) ticks.push_back(time.ticks);
    const auto middle = ticks.begin() + static_cast<std::ptrdiff_t>(ticks.size() / 2);
    std::nth_element(ticks.begin(), middle, ticks.end());
    // Ticks 10, 20, 30 and 40 give the limit 30, and 40 alone stays. Entries equal to the limit go
    // too, so at least half are dropped.
    const std::uint64_t limit = *middle;
    std::erase_if(times_, [&](const auto& entry) { return entry.second.ticks <= limit; });
}

}  // namespace nimbora::fskit
