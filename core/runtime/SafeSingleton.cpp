#include "core/runtime/SafeSingleton.h"

namespace nimbora {

std::recursive_mutex& singletonCreationMutex() {
    // Never destroyed: detached threads may still create or reach singletons while the process exits.
    static std::recursive_mutex* const mutex = new std::recursive_mutex();
    return *mutex;
}

}  // namespace nimbora
