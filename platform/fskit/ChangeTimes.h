// The times of the changes the kit itself carried out on files (size, mode,
// times, writes, renames, unlinks) and on folders (an entry created, removed or
// renamed in them), by the inode number it reports for the file. A file whose handler reports no change time
// shows the latest of its write time and this as its change time (st_ctim).
//
// Kept by inode number, not by node, so that a change outlives the node the
// kernel (or a walk of the direct media) forgets. Bounded: past kMaxFiles the
// older half is forgotten, and those files show their write time again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "platform/fskit/KitTypes.h"

namespace nimbora::fskit {

class ChangeTimes {
  public:
    static constexpr std::size_t kMaxFiles = 1 << 16;

    // Notes a change of the file at `time`; an earlier time than the one kept changes nothing.
    void record(std::uint64_t inode, FileTime time);
    // The time of the file's last change noted here, or 0.
    FileTime lastChange(std::uint64_t inode) const;

  private:
    void forgetOlderHalfLocked();

    mutable std::mutex mutex_;
    std::unordered_map<std::uint64_t, FileTime> times_;  // guarded by mutex_
};

}  // namespace nimbora::fskit
