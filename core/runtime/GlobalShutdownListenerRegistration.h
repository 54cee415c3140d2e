// Scope objects through which listeners enter and leave a shutdown registry.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

#include "core/runtime/GlobalShutdownRegistry.h"

namespace nimbora {

// Registers a listener for its lifetime. Held by shared pointer by its owners (a folder's tree,
// a cloudify job, a directory watcher); when the last holder lets go, the listener leaves the
// registry, which shuts it down unless the stop already did.
template <class T>
class GlobalShutdownListenerRegistration {
    static_assert(std::is_base_of_v<GlobalShutdownListener, T>);

  public:
    // `*registry` must outlive the registration (the process-wide registry is never destroyed).
    GlobalShutdownListenerRegistration(GlobalShutdownRegistry* registry, std::shared_ptr<T> listener)
        : registry_(registry), listener_(std::move(listener)) {
        registry_->registerListener(listener_);
    }
    ~GlobalShutdownListenerRegistration() { registry_->unregisterListener(listener_); }

    GlobalShutdownListenerRegistration(const GlobalShutdownListenerRegistration&) = delete;
    GlobalShutdownListenerRegistration& operator=(const GlobalShutdownListenerRegistration&) = delete;

    std::shared_ptr<T> get() const { return listener_; }

  private:
    GlobalShutdownRegistry* registry_;  // not owned
    std::shared_ptr<T> listener_;
};

// Same shape as GlobalShutdownListenerRegistration, but never enters the registry: the worker
// groups keep their queues in it, and the core stop shuts those queues down itself.
template <class Q>
class DummyShutdownListenerRegistration {
  public:
    // The registry argument is not used.
    DummyShutdownListenerRegistration(GlobalShutdownRegistry* /*registry*/, std::shared_ptr<Q> object)
        : object_(std::move(object)) {}

    DummyShutdownListenerRegistration(const DummyShutdownListenerRegistration&) = delete;
    DummyShutdownListenerRegistration& operator=(const DummyShutdownListenerRegistration&) = delete;

    std::shared_ptr<Q> get() const { return object_; }

  private:
    std::shared_ptr<Q> object_;
};

}  // namespace nimbora
