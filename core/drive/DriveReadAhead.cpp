/*
 * One process-wide atomic flag, true from the start, is stored and loaded here without a lock.
 */
#include "core/drive/DriveReadAhead.h"

#include <atomic>

namespace nimbora {
namespace {

std::atomic<bool> driveReadAheadEnabled{true};

}  // namespace

void setDriveReadAhead(bool enabled) {
    driveReadAheadEnabled.store(enabled);
}

bool driveReadAhead() {
    return driveReadAheadEnabled.load();
}

}  // namespace nimbora
