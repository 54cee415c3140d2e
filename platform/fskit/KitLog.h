// The kit's log: one line on the standard error stream per event worth noting.
#pragma once

#include <string_view>

namespace nimbora::fskit {

void kitLog(std::string_view line);

}  // namespace nimbora::fskit
