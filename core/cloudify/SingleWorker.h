// The one started worker of a worker group with a single worker (the patch broadcaster, the
// file-manager refresher, the push channel): started once, kept where it stays reachable and never
// destroyed while its thread may use it. After the core stop, once its run body has returned, it
// can be released, which lets its finished thread go.
#pragma once

#include <memory>
#include <mutex>

namespace nimbora {

template <class W>
class SingleWorker {
  public:
    // Starts the worker on the first call; a later call starts nothing and answers as the first.
    bool start() {
        std::lock_guard lock(mutex_);
        if (!tried_) {
            tried_ = true;
            worker_ = std::make_unique<W>();
            started_ = worker_->start();
        }
        return started_;
    }

    // Destroys the worker when its run body has returned (or it never ran); true then. False,
    // the worker kept, while it still runs.
    bool releaseEnded() {
        std::lock_guard lock(mutex_);
        if (worker_ && worker_->running()) return false;
        worker_.reset();
        return true;
    }

  private:
    std::mutex mutex_;
    std::unique_ptr<W> worker_;  // guarded by mutex_
    bool tried_ = false;         // guarded by mutex_
    bool started_ = false;       // guarded by mutex_
};

}  // namespace nimbora
