// Process-wide objects created on first use behind one shared lock and never destroyed.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

namespace nimbora {

// The one creation lock shared by every singleton getter (SafeSingleton and the block-store
// accessors). It is recursive because a constructor may reach other singletons on the same thread:
// a block store's first use loads its index and reaches the cache size accounting.
//
// Lock order: recursion alone does not prevent a deadlock between a thread that holds this lock
// and wants a store's lock and a thread that holds a store's lock and creates a singleton for the
// first time. The core start therefore creates the process stores with createProcessStores
// (core/session/ProcessStores.h) before it starts any thread that takes a store lock, so the
// creation lock is never taken while a store lock is held. Code running under a store lock may
// only reach singletons that function has already created.
std::recursive_mutex& singletonCreationMutex();

// Publishes `make()` in `slot` once, under the shared creation lock. A published pointer is read
// without the lock. When `make` throws, nothing is published and the next call tries again.
// The object is never destroyed.
template <class T, class Make>
T* createSingletonOnce(std::atomic<T*>& slot, Make&& make) {
    if (T* existing = slot.load(std::memory_order_acquire)) return existing;
    std::lock_guard lock(singletonCreationMutex());
    T* object = slot.load(std::memory_order_acquire);
    if (object == nullptr) {
        std::unique_ptr<T> created = make();
        object = created.release();  // lives until the process ends
        slot.store(object, std::memory_order_release);
    }
    return object;
}

// SafeSingleton<T>::instance() is the one T of the process. T may derive from SafeSingleton<T>
// and keep its constructor private, befriending SafeSingleton<T>.
template <class T>
class SafeSingleton {
  public:
    // Never null; creation failures propagate to the caller.
    static T* instance() {
        return createSingletonOnce(instance_, [] { return std::unique_ptr<T>(new T()); });
    }

  protected:
    SafeSingleton() = default;

  private:
    static inline std::atomic<T*> instance_{nullptr};
};

}  // namespace nimbora
