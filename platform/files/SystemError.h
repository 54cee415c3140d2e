// The text of a system error code (an errno value), for messages and logs.
#pragma once

#include <string>

namespace nimbora {

// The system's text for `error` ("No such file or directory" for ENOENT), as strerror gives it;
// "Unknown error N" for a code the system does not know. Safe from any thread; errno is left as it
// was, so a caller may still branch on it after building a message.
std::string systemErrorText(int error);

}  // namespace nimbora
