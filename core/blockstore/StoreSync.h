// Power-loss durability of a block store's puts. A put moves a whole block file into place without
// syncing it (a crash of the process never leaves a torn file under a block's name); the block
// survives a power loss once a sync of the store has run after the put: one sync of the file system
// that holds the store's folder, which writes every file and folder entry put so far.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>

namespace nimbora {

// Syncs the file system that holds the open folder `folderFd`; 0 or -1 with errno, as syncfs(2).
using FileSystemSync = int (*)(int folderFd);

// syncfs(2).
int syncFileSystem(int folderFd);

// Safe on any thread.
class StoreSync {
  public:
    // `sync` is the call that does the work (tests pass one that counts its calls).
    StoreSync(std::filesystem::path folder, FileSystemSync sync);

    StoreSync(const StoreSync&) = delete;
    StoreSync& operator=(const StoreSync&) = delete;

    // Counts a block file moved into place; call it after the move.
    void notePut();

    // Makes every put noted before the call durable. Syncs only when a put was noted since the last
    // sync that covered it; concurrent calls run one sync at a time, and a call that finds the
    // puts it waits for covered by another's sync returns without one. False, logged, when the
    // folder cannot be opened or the sync fails.
    bool syncPuts();

  private:
    const std::filesystem::path folder_;
    const FileSystemSync sync_;
    std::atomic<std::uint64_t> puts_{0};  // puts noted so far
    std::mutex passLock_;                 // held for a whole sync
    std::uint64_t synced_ = 0;            // guarded by passLock_: puts covered by the last sync
};

}  // namespace nimbora
