// The one started worker of a worker group with a single worker (the patch broadcaster, the
// file-manager refresher, the push channel): started once, kept where it stays reachable and never
// destroyed while its thread may use it. After the core stop, once its run body has returned, it
// can be released, which lets its finished thread go.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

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

    // Destroys the worker when its run body has returned (or it never ran), waiting until
    // `deadline` for that; true then. False, the worker kept, while it still runs at the deadline.
    bool releaseEnded(std::chrono::steady_clock::time_point deadline = {}) {
        std::lock_guard lock(mutex_);
        while (worker_ && worker_->running()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(kEndPoll);
        }
        worker_.reset();
        return true;
    }

  private:
    static constexpr std::chrono::milliseconds kEndPoll{10};

    std::mutex mutex_;
    std::unique_ptr<W> worker_;  // guarded by mutex_
    bool tried_ = false;         // guarded by mutex_
    bool started_ = false;       // guarded by mutex_
};

}  // namespace nimbora
