// Reads the facts of DriverFacts.h under a root folder. It only reads: nothing under the root
// changes. A damaged, missing or odd file leaves its part of the record saying so.
#pragma once

#include <string>

#include "tools/ostrel/DriverFacts.h"
#include "tools/ostrel/RootFolder.h"

namespace nimbora::ostrel {

// `multiarch` names the library folder of this build's architecture ("x86_64-linux-gnu"); empty
// looks for libfuse in the lib* folders themselves.
DriverFacts readDriverFacts(const RootFolder& root, const std::string& multiarch);

}  // namespace nimbora::ostrel
