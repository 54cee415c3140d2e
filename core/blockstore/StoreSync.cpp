/*
 * Makes block files durable in batches by comparing two counters: puts noted and puts covered by
 * the last successful sync. Putting threads only raise the first; syncing threads take turns under
 * the lock, and one sync can serve many waiting callers.
 */
#include "core/blockstore/StoreSync.h"

#include <cerrno>
#include <utility>

#include "core/runtime/Log.h"
#include "platform/files/DescriptorFiles.h"
#include "platform/files/SystemError.h"
#include "platform/shell/FileDescriptor.h"

namespace nimbora {

int syncFileSystem(int folderFd) {
    return syncWholeFileSystem(folderFd) ? 0 : -1;
}

StoreSync::StoreSync(std::filesystem::path folder, FileSystemSync sync)
    : folder_(std::move(folder)), sync_(sync) {}

void StoreSync::notePut() {
    puts_.fetch_add(1);
}

bool StoreSync::syncPuts() {
    // Read before waiting for the lock: if this call wants 5 and the sync it waited for covered 7,
    // it returns without syncing.
    const std::uint64_t wanted = puts_.load();
    std::lock_guard pass(passLock_);
    if (synced_ >= wanted) return true;
    // Every put counted by now is in place: the sync below covers it.
    const std::uint64_t covered = puts_.load();
    FileDescriptor fd(openPath(folder_, OpenFor::kListing));
    if (fd.get() < 0) {
        logError(LogCategory::Transfer)
            << "Cannot open block store folder " << folder_ << " to sync it: " << systemErrorText(errno);
        return false;
    }
    const bool synced = sync_(fd.get()) == 0;
    // Saved at once, since closing the descriptor may overwrite errno.
    const int syncError = errno;
    fd.close();
    if (!synced) {
        logError(LogCategory::Transfer)
            << "Cannot sync block store folder " << folder_ << ": " << systemErrorText(syncError);
        return false;
    }
    // Advanced only after success, so a failed sync leaves its puts uncovered and the next call
    // tries again.
    synced_ = covered;
    return true;
}

}  // namespace nimbora
