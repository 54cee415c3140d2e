#include "platform/fskit/KitLog.h"

#include <iostream>
#include <string>

namespace nimbora::fskit {

void kitLog(std::string_view line) {
    // One write per line, so lines of concurrent requests do not interleave.
    std::string text = "fskit: ";
    text += line;
    text += '\n';
    std::cerr << text << std::flush;
}

}  // namespace nimbora::fskit
