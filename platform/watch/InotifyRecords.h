// The records of the kernel's change-notification stream, read from an inotify descriptor.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace nimbora::inotify {

struct Record {
    int wd = -1;  // the watch the record belongs to; -1 for a queue overflow
    std::uint32_t mask = 0;
    std::uint32_t cookie = 0;
    std::string_view name;  // within the watched folder; empty for an event of the folder itself
};

// Splits the bytes of one read into records, which point into `bytes`. Every record's header and
// its name length are checked against the bytes read: at the first record that runs past the end,
// parsing stops and the answer is false (the records before it are in `out`).
bool parseRecords(std::string_view bytes, std::vector<Record>& out);

}  // namespace nimbora::inotify
