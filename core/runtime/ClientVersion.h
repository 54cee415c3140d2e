// The client version text the GUI hands to the core and the push channel reports to the server.
#pragma once

#include <string>

namespace nimbora {

// Replaces the text; safe against concurrent getClientVersion.
void setClientVersion(std::string text);
// A copy of the text; "UNKNOWN" until setClientVersion.
std::string getClientVersion();

}  // namespace nimbora
