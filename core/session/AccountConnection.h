// Sending the account commands that need no session: "GET-USER-UUID:", the challenge login and
// "CREATE-USER:".
#pragma once

#include <string_view>

namespace nimbora {

class ServerConnection;

// Closes `connection` when it is open and connects it again without presenting the process's
// session id, which is left as it was. Sign-in logs in by itself right after, and account
// creation needs no session: resuming a session there would only let stale credentials (a
// password changed on another computer, an earlier failed sign-in) fail the connect. Holds the
// login lock while it connects, so no other connection resumes meanwhile.
bool connectWithoutSession(ServerConnection& connection);

// True when `text` can be one field of a command line: a ":" would shift the fields after it, a
// line break would end the line early and start another command.
inline bool isLineField(std::string_view text) {
    return text.find_first_of(":\r\n") == std::string_view::npos;
}

}  // namespace nimbora
