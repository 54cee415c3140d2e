// The system's limits on inotify instances and watches, and the files that set them.
#pragma once

#include <cstddef>
#include <filesystem>

namespace nimbora::inotify {

inline constexpr const char* kMaxUserWatchesFile = "/proc/sys/fs/inotify/max_user_watches";
inline constexpr const char* kMaxUserInstancesFile = "/proc/sys/fs/inotify/max_user_instances";
inline constexpr const char* kMaxQueuedEventsFile = "/proc/sys/fs/inotify/max_queued_events";

// The number a limit file holds; 0 when it cannot be read.
std::size_t readLimit(const char* limitFile);

// A folder that could not be watched because a limit was reached.
struct LimitHit {
    std::filesystem::path folder;
    std::size_t limit = 0;            // the limit in force (0 when it could not be read)
    const char* limitFile = nullptr;  // the file that sets it
};

}  // namespace nimbora::inotify
