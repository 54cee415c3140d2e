#include "core/session/AccountConnection.h"

#include <mutex>
#include <string>
#include <utility>

#include "core/session/ServerConnection.h"
#include "core/session/SessionState.h"

namespace nimbora {
namespace {

// Blanks the session id for its lifetime and then puts the saved one back. Used under loginMutex.
class SessionIdSetAside {
  public:
    SessionIdSetAside() : saved_(sessionId()) { setSessionId(""); }
    ~SessionIdSetAside() { setSessionId(std::move(saved_)); }
    SessionIdSetAside(const SessionIdSetAside&) = delete;
    SessionIdSetAside& operator=(const SessionIdSetAside&) = delete;

  private:
    std::string saved_;
};

}  // namespace

bool connectWithoutSession(ServerConnection& connection) {
    connection.close();
    std::lock_guard lock(loginMutex());
    SessionIdSetAside setAside;
    return connection.connect();
}

}  // namespace nimbora
