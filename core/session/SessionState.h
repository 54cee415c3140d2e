// The process-wide session of the line protocol: the session id that every new connection
// presents, and the lock that serialises logins and resumptions across all connections.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

namespace nimbora {

// Session id value after a connect whose resumption and login both failed: the next connect
// logs in fully instead of presenting an id.
inline constexpr std::string_view kMustAuthSessionId = "MUST-AUTH";

// Serialises login and resumeSession and guards the session id. Recursive: a resumption that
// falls back to a login takes it again on the same thread.
std::recursive_mutex& loginMutex();

// Empty until the first login of the process; then the server's id, or kMustAuthSessionId.
std::string sessionId();
void setSessionId(std::string id);

}  // namespace nimbora
