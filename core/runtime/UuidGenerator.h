// Fresh random identifiers of the core: account, folder and entry uuids, change identifiers.
#pragma once

#include <string>

namespace nimbora {

// A new random (version 4, RFC 4122 variant) uuid as 36 characters: lowercase hex digits in groups
// of 8, 4, 4, 4 and 12 joined by "-". The 16 bytes come from the kernel's random source
// (getrandom), so calls share nothing and may run on any thread. Throws std::system_error when
// the kernel refuses random bytes.
std::string generateUuidString();

}  // namespace nimbora
