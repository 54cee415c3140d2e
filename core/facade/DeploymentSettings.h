// Values of this installation that the GUI needs from the core's settings: each as the core
// itself reads it (the build's value, with the environment's override where the core has one).
#pragma once

#include <string>

namespace nimbora {

// The web portal host where share links open, "host" or "host:port" (NIMBORA_PORTAL_HOST).
std::string portalHost();

// The PEM file of certificate authorities trusted beside the system's store (NIMBORA_CA_BUNDLE);
// empty for none.
std::string caBundle();

// The e-mail address of the service's support account: the owner of the folders a new account
// starts with (NIMBORA_DEFAULT_FOLDER_OWNER of the build).
std::string supportAccountOwner();

}  // namespace nimbora
