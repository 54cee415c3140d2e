// Session resumption, run by ServerConnection::connect on every new connection while the process
// holds a session id.
#include <mutex>
#include <string>

#include "core/session/ServerConnection.h"
#include "core/session/SessionState.h"

namespace nimbora {

bool ServerConnection::resumeSession() {
    std::lock_guard lock(loginMutex());
    const std::string id = sessionId();
    if (id != kMustAuthSessionId && sendCommand("USE-SESSION:" + id) == "OK") return true;
    return login() == 0;
}

}  // namespace nimbora
