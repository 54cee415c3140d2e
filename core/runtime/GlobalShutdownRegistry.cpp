/*
 * Keeps live listeners in a set behind one recursive mutex and shuts them down in a single sweep.
 * Registering and leaving test stopping_ under the same lock that shutdownAll holds to set it, so
 * a listener is either in the set the sweep takes or meets the flag.
 */
#include "core/runtime/GlobalShutdownRegistry.h"

#include <exception>

#include "core/runtime/SafeSingleton.h"

namespace nimbora {

void GlobalShutdownRegistry::registerListener(const std::shared_ptr<GlobalShutdownListener>& listener) {
    if (!listener) return;
    std::lock_guard lock(mutex_);
    if (stopping_) {
        listener->shutdown();
        return;
    }
    listeners_.insert(listener);
}

void GlobalShutdownRegistry::unregisterListener(const std::shared_ptr<GlobalShutdownListener>& listener) {
    if (!listener) return;
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    auto entry = listeners_.find(listener);
    if (entry == listeners_.end()) return;
    listeners_.erase(entry);
    listener->shutdown();  // the caller's reference keeps the object alive
}

void GlobalShutdownRegistry::shutdownAll() {
    ListenerSet pending;
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        stopping_ = true;
        // The swap hands the entries and their references to this call, so each shutdown can run
        // after the lock is released.
        pending.swap(listeners_);
    }
    while (!pending.empty()) {
        auto first = pending.begin();
        (*first)->shutdown();
        pending.erase(first);
    }
}

bool GlobalShutdownRegistry::isShuttingDown() const noexcept {
    return stopping_.load();
}

bool isShuttingDown() noexcept {
    try {
        return SafeSingleton<GlobalShutdownRegistry>::instance()->isShuttingDown();
    } catch (const std::exception&) {
        // An exception leaving this noexcept function would end the process; a polling loop is
        // told to stop instead.
        return true;
    }
}

}  // namespace nimbora
