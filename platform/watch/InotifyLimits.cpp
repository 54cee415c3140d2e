/*
 * Reads one number from a limit file, with 0 standing for failure.
 */
#include "platform/watch/InotifyLimits.h"

#include <fstream>

namespace nimbora::inotify {

std::size_t readLimit(const char* limitFile) {
    std::ifstream in(limitFile);
    std::size_t value = 0;
    return in >> value ? value : 0;
}

}  // namespace nimbora::inotify
