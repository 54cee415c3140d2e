// Stores the blocks an open file's writer leaves behind on worker threads, while the writer goes
// on: each block's bytes are copied, encrypted and staged (or uploaded) off the tree lock, and the
// results are taken back under the tree lock (by the worker when the lock is free, else by the
// writer at its next block or commit), where a result is applied only to a record that is still
// dirty and still holds exactly the bytes that were stored. A record stays dirty, with its
// buffer, until then, so whatever comes first (a commit, a truncation, another write) finds it as
// it would without the workers; a commit waits for the jobs of its file and applies them first.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/transfer/BufferPool.h"
#include "core/vfs/VFSEntry.h"

namespace nimbora {

// Worker threads of a drive's sealer: all cores but one, at most four, at least one.
unsigned blockSealerThreads();

class BlockSealer {
  public:
    // Starts `workers` threads (at least one) for the open files of the folder whose tree lock is
    // `treeLock`, which must outlive this object.
    explicit BlockSealer(std::recursive_mutex& treeLock, unsigned workers = blockSealerThreads());
    // Finishes the jobs already queued, then joins the workers; results not taken are dropped
    // (their records stay dirty for the next commit).
    ~BlockSealer();
    BlockSealer(const BlockSealer&) = delete;
    BlockSealer& operator=(const BlockSealer&) = delete;

    // Under the tree lock. Queues the store of block `index` of `entry` (a dirty record with a
    // buffer), after applying the results that are ready. Waits while twice as many blocks as
    // there are workers are queued or running.
    void submit(const VFSEntryPtr& entry, std::uint32_t index);

    // Under the tree lock. Waits until no block of `entry` is queued or running, then applies
    // every result that is ready.
    void settle(const VFSEntry& entry);

    // Blocks stored by the workers whose result was applied to their record, since the start.
    std::uint64_t appliedCount() const;

  private:
    struct Job {
        VFSEntryPtr entry;
        std::string name;  // the entry's name at the submit, for the log (the name is the tree lock's)
        std::uint32_t index = 0;
        std::uint32_t length = 0;
        BlockBufferPool::Buffer copy;  // the bytes stored, `length` of them
        HEHKeypair keypair;            // the stored block's, once `stored`
        bool stored = false;
    };

    void work();
    // Applies and takes out the finished jobs; called with the tree lock held and mutex_ held
    // through `lock` (the tree lock always first).
    void applyFinished(std::unique_lock<std::mutex>& lock);
    // Applies a stored job to its record when that is still dirty with the same bytes; true then.
    static bool applyResult(Job& job);
    bool busyWith(const VFSEntry& entry) const;

    std::recursive_mutex& treeLock_;
    const std::size_t maxInFlight_;
    mutable std::mutex mutex_;
    std::condition_variable workAdded_;     // a job was queued, or the workers are to stop
    std::condition_variable jobDone_;       // a job finished
    std::deque<Job> queued_;                // guarded by mutex_
    std::vector<Job> finished_;             // guarded by mutex_
    std::vector<const VFSEntry*> running_;  // entries of the jobs the workers hold; guarded by mutex_
    std::uint64_t applied_ = 0;             // guarded by mutex_
    bool stopping_ = false;                 // guarded by mutex_
    std::vector<std::thread> workers_;
};

}  // namespace nimbora
