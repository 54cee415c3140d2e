/*
 * Runs cache functions one after another on a worker thread that the first accepted request
 * starts. Requests go into a queue in the shared State, threadMain takes them from the front, and
 * waiters learn through the idle condition when the queue has drained. One mutex in State guards
 * the queue and both flags; startMutex_ guards the thread and its registration and is taken before
 * it. Once stopping is set it stays set, so a stopped object cannot be started again.
 */
#include "core/blockstore/CacheMaintenance.h"

#include <algorithm>
#include <exception>

#include "core/runtime/GlobalShutdownRegistry.h"
#include "core/runtime/Log.h"
#include "core/runtime/SafeSingleton.h"

namespace nimbora {

CacheMaintenance::CacheMaintenance(Body body) : body_(std::move(body)), state_(std::make_shared<State>()) {}

CacheMaintenance::~CacheMaintenance() {
    stop();
}

void CacheMaintenance::State::shutdown() noexcept {
    {
        std::lock_guard guard(mutex);
        stopping = true;
        pending.clear();
    }
    wake.notify_all();
    idle.notify_all();
}

void CacheMaintenance::request(CacheFunction function) {
    {
        std::lock_guard start(startMutex_);
        if (!thread_.joinable()) {
            {
                std::lock_guard guard(state_->mutex);
                if (state_->stopping) return;
            }
            // After the core stop, registering shuts the state down at once.
            registration_ = std::make_unique<GlobalShutdownListenerRegistration<State>>(
                SafeSingleton<GlobalShutdownRegistry>::instance(), state_);
            std::lock_guard guard(state_->mutex);
            if (state_->stopping) return;
            thread_ = std::thread(&CacheMaintenance::threadMain, state_, std::cref(body_));
        }
    }
    {
        std::lock_guard guard(state_->mutex);
        if (state_->stopping) return;
        // threadMain removes a function from the queue before running it, so a request for the one
        // now running is not a duplicate: it is queued and runs again, seeing changes made after
        // that run began.
        if (std::find(state_->pending.begin(), state_->pending.end(), function) != state_->pending.end())
            return;
        state_->pending.push_back(function);
    }
    state_->wake.notify_one();
}

void CacheMaintenance::waitUntilIdle() {
    std::unique_lock lock(state_->mutex);
    state_->idle.wait(lock,
                      [this] { return state_->stopping || (state_->pending.empty() && !state_->running); });
}

void CacheMaintenance::stop() {
    // Set before waiting for startMutex_, so the loop is already on its way out when the join
    // below begins.
    state_->shutdown();
    std::lock_guard start(startMutex_);
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();  // stopped from its own function: it ends when that returns
        } else {
            thread_.join();
        }
    }
    registration_.reset();
}

bool CacheMaintenance::joinIfStopped() {
    std::lock_guard start(startMutex_);
    if (!thread_.joinable()) return true;
    {
        // Stopping and between functions, the thread leaves its loop at once.
        std::lock_guard guard(state_->mutex);
        if (!state_->stopping || state_->running) return false;
    }
    if (thread_.get_id() == std::this_thread::get_id()) return false;
    thread_.join();
    registration_.reset();
    return true;
}

void CacheMaintenance::threadMain(const std::shared_ptr<State>& state, const Body& body) {
    std::unique_lock lock(state->mutex);
    for (;;) {
        state->wake.wait(lock, [&] { return state->stopping || !state->pending.empty(); });
        if (state->stopping) break;
        const CacheFunction function = state->pending.front();
        state->pending.pop_front();
        state->running = true;
        // The body runs unlocked, so requests, waiters and a shutdown can reach the state
        // meanwhile.
        lock.unlock();
        try {
            body(function);
        } catch (const std::exception& error) {
            // An exception leaving the thread function would end the process, so it is logged and
            // the loop goes on to the next function.
            logError(LogCategory::Transfer)
                << "Block store maintenance " << static_cast<int>(function) << " failed: " << error.what();
        }
        lock.lock();
        state->running = false;
        if (state->pending.empty()) state->idle.notify_all();
    }
    state->running = false;
    state->idle.notify_all();
}

}  // namespace nimbora
