// Fresh random identifiers of the core: account, folder and entry uuids.
#pragma once

#include <string>

namespace nimbora {

// A new random (version 4, RFC 4122 variant) uuid as 36 characters: lowercase hex digits in groups
// of 8, 4, 4, 4 and 12 joined by "-". Each call seeds a generator of its own from the platform's
// entropy, so calls share nothing and may run on any thread.
std::string generateUuidString();

}  // namespace nimbora
