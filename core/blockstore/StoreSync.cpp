#include "core/blockstore/StoreSync.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "core/runtime/Log.h"

namespace nimbora {

int syncFileSystem(int folderFd) {
    return ::syncfs(folderFd);
}

StoreSync::StoreSync(std::filesystem::path folder, FileSystemSync sync)
    : folder_(std::move(folder)), sync_(sync) {}

void StoreSync::notePut() {
    puts_.fetch_add(1);
}

bool StoreSync::syncPuts() {
    const std::uint64_t wanted = puts_.load();
    std::lock_guard pass(passLock_);
    if (synced_ >= wanted) return true;
    // Every put counted by now is in place: the sync below covers it.
    const std::uint64_t covered = puts_.load();
    const int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        logError(LogCategory::Transfer) << "Cannot open block store folder " << folder_
                                        << " to sync it: " << std::generic_category().message(errno);
        return false;
    }
    const bool synced = sync_(fd) == 0;
    const int syncError = errno;
    ::close(fd);
    if (!synced) {
        logError(LogCategory::Transfer) << "Cannot sync block store folder " << folder_ << ": "
                                        << std::generic_category().message(syncError);
        return false;
    }
    synced_ = covered;
    return true;
}

}  // namespace nimbora
