/*
 * Runs block stores on worker threads in stages guarded by mutex_: submit copies a dirty block
 * into a queued job, a worker stores the copy with no lock held, and the finished job waits until
 * a holder of the tree lock applies it to its record. The tree lock is taken before mutex_, and
 * mutex_ is let go while records are changed, so workers keep moving. settle drains one entry
 * before its caller relies on the records.
 */
#include "core/drive/BlockSealer.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/drive/BlockBuffers.h"
#include "core/runtime/Log.h"
#include "core/transfer/BlockTransfer.h"
#include "core/transfer/WriteBlock.h"

namespace nimbora {

unsigned blockSealerThreads() {
    const unsigned cores = std::thread::hardware_concurrency();
    // 8 cores give 7, cut to 4; 2 give 1; an unknown count, reported as 0, gives 1 rather than
    // wrapping below zero.
    return std::clamp(cores > 1 ? cores - 1 : 1u, 1u, 4u);
}

BlockSealer::BlockSealer(std::recursive_mutex& treeLock, unsigned workers)
    : treeLock_(treeLock), maxInFlight_(2 * std::max(workers, 1u)) {
    for (unsigned i = 0; i < std::max(workers, 1u); ++i) workers_.emplace_back([this] { work(); });
}

BlockSealer::~BlockSealer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    workAdded_.notify_all();
    for (std::thread& worker : workers_) worker.join();
    for (Job& job : finished_) BlockBufferPool::instance().release(std::move(job.copy));
}

void BlockSealer::work() {
    // The rule of a store under the tree lock: a request is tried once, nothing sleeps, since the
    // writer may be waiting for this job with the lock held.
    BlockTransfer transfer;
    std::unique_lock lock(mutex_);
    while (true) {
        workAdded_.wait(lock, [this] { return stopping_ || !queued_.empty(); });
        // The queue can be empty here only when stopping_ is set, so jobs queued before the
        // destructor still run.
        if (queued_.empty()) return;
        Job job = std::move(queued_.front());
        queued_.pop_front();
        // Entered in the same locked step as the pop, so busyWith never finds the job in neither
        // list.
        running_.push_back(job.entry.get());
        lock.unlock();
        const BlockResult result =
            storeBlockContent(job.copy.get(), job.length, job.keypair, kDataBlockPriority, transfer);
        job.stored = result.ok;
        if (!result) {
            logWarning(LogCategory::Drive)
                << "Block " << job.index << " of \"" << job.name << "\" cannot be stored yet ("
                << result.reason << "); it stays in memory for the next commit";
        }
        lock.lock();
        // Takes out one occurrence: two blocks of one file being stored at once list the entry
        // twice.
        running_.erase(std::find(running_.begin(), running_.end(), job.entry.get()));
        finished_.push_back(std::move(job));
        jobDone_.notify_all();
        // The record takes the result now unless the tree is busy; then its next user applies it.
        lock.unlock();
        // Tried, not waited for: a writer can hold the tree lock inside submit or settle until
        // workers finish, so blocking here would deadlock. mutex_ was released first to keep the
        // lock order.
        if (treeLock_.try_lock()) {
            std::unique_lock relock(mutex_);
            applyFinished(relock);
            relock.unlock();
            treeLock_.unlock();
        }
        lock.lock();
    }
}

void BlockSealer::submit(const VFSEntryPtr& entry, std::uint32_t index) {
    const auto found = entry->blockMap.find(index);
    if (found == entry->blockMap.end() || !found->second.dirty || !found->second.blockBuffer) return;
    Job job;
    job.entry = entry;
    job.name = entry->name;
    job.index = index;
    job.length = found->second.length;
    job.keypair = found->second.keypair;
    job.copy = BlockBufferPool::instance().acquire();
    std::memcpy(job.copy.get(), found->second.blockBuffer.get(), job.length);

    std::unique_lock lock(mutex_);
    applyFinished(lock);
    // Finished jobs do not count, so 4 workers allow 8 queued or running. The tree lock stays held
    // throughout the wait; applyFinished may drop mutex_, hence the fresh test each round.
    while (queued_.size() + running_.size() >= maxInFlight_) {
        jobDone_.wait(lock);
        applyFinished(lock);
    }
    queued_.push_back(std::move(job));
    workAdded_.notify_one();
}

void BlockSealer::settle(const VFSEntry& entry) {
    std::unique_lock lock(mutex_);
    jobDone_.wait(lock, [&] { return !busyWith(entry); });
    applyFinished(lock);
}

std::uint64_t BlockSealer::appliedCount() const {
    std::lock_guard lock(mutex_);
    return applied_;
}

bool BlockSealer::busyWith(const VFSEntry& entry) const {
    return std::find(running_.begin(), running_.end(), &entry) != running_.end() ||
           std::any_of(queued_.begin(), queued_.end(),
                       [&](const Job& job) { return job.entry.get() == &entry; });
}

bool BlockSealer::applyResult(Job& job) {
    const auto found = job.entry->blockMap.find(job.index);
    if (found == job.entry->blockMap.end()) return false;
    BlockRecord& record = found->second;
    // A rewrite since the submit makes the stored keypair stale; the bytes are compared because
    // the dirty flag alone cannot tell the old change from a newer one.
    if (!record.dirty || !record.blockBuffer || record.length != job.length ||
        std::memcmp(record.blockBuffer.get(), job.copy.get(), job.length) != 0)
        return false;
    record.keypair = job.keypair;
    record.dirty = false;
    record.hinted = true;
    record.prefetched = false;  // as storeDirtyBlock leaves it
    returnBlockBuffer(record);
    return true;
}

void BlockSealer::applyFinished(std::unique_lock<std::mutex>& lock) {
    std::vector<Job> done;
    done.swap(finished_);
    if (done.empty()) return;
    // The records are the tree lock's, which the caller holds; the workers need only mutex_.
    lock.unlock();
    std::uint64_t applied = 0;
    for (Job& job : done) {
        if (job.stored && applyResult(job)) ++applied;
        BlockBufferPool::instance().release(std::move(job.copy));
    }
    lock.lock();
    applied_ += applied;
}

}  // namespace nimbora
