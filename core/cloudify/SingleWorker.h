// The one started worker of a worker group with a single worker (the patch broadcaster, the
// file-manager refresher): started once, kept where it stays reachable and never destroyed while
// its thread may use it. After the core stop, once its run body has returned, it can be released,
// which lets its finished thread go.
#pragma once

#include <atomic>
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
            worker_ = std::make_unique<Counted>(running_);
            running_ = true;  // before the thread can end
            started_ = worker_->start();
            if (!started_) running_ = false;
        }
        return started_;
    }

    // Destroys the worker when its run body has returned (or it never ran); true then. False,
    // the worker kept, while it still runs.
    bool releaseEnded() {
        std::lock_guard lock(mutex_);
        if (running_.load()) return false;
        worker_.reset();
        return true;
    }

  private:
    // The worker, marking the end of its run as the last thing the run does with its object.
    class Counted final : public W {
      public:
        explicit Counted(std::atomic<bool>& running) : running_(running) {}

      protected:
        void run() override {
            const RunEnd end{running_};
            W::run();
        }

      private:
        struct RunEnd {
            std::atomic<bool>& running;
            ~RunEnd() { running = false; }
        };
        std::atomic<bool>& running_;
    };

    std::mutex mutex_;
    std::unique_ptr<Counted> worker_;  // guarded by mutex_
    bool tried_ = false;               // guarded by mutex_
    bool started_ = false;             // guarded by mutex_
    std::atomic<bool> running_{false};
};

}  // namespace nimbora
