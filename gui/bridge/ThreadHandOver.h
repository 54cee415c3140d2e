// Tells ThreadSanitizer of a hand-over between threads that it cannot see by itself: Qt's library
// is not instrumented, so the lock inside QThreadPool that orders a task's creation before its run
// on a pool thread is invisible to it. The thread that hands an object over announces it, the thread
// that takes it accepts it; both do nothing in other builds.
#pragma once

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#endif

namespace nimbora {

inline void announceHandOver([[maybe_unused]] void* object) {
#if defined(__SANITIZE_THREAD__)
    __tsan_release(object);
#endif
}

inline void acceptHandOver([[maybe_unused]] void* object) {
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(object);
#endif
}

}  // namespace nimbora
