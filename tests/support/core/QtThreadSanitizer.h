// ThreadSanitizer suppressions for test programs that use Qt. The Qt library is not instrumented,
// so the sanitizer misses the synchronisation inside it and reports hand-overs that Qt orders:
// - what the library does on its own (its thread pool's wait conditions, event queue, timers);
// - the arguments of a queued signal, copied by their meta-type on the emitting thread and read
//   on the receiving one after the event queue's lock inside the library;
// - the last release of a connection's slot object or of a shared container, freed after an
//   atomic reference count that the library drops where the sanitizer cannot see it.
// Every other access of ours is checked.
#pragma once

#define NIMBORA_QT_TSAN_SUPPRESSIONS     \
    "called_from_lib:libQt6Core.so.6\n"  \
    "race:QtPrivate::QMetaTypeForType\n" \
    "race:QtPrivate::QSlotObject\n"
