/*
 * Formats mode bits as at least four octal digits: 0666 gives "0666", 04755 gives "4755".
 */
#include "tools/ostrel/DriverFacts.h"

#include <cstdio>

namespace nimbora::ostrel {

std::string octalMode(mode_t mode) {
    char text[16];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
    return text;
}

}  // namespace nimbora::ostrel
