// Hands one framed message to the running program's command socket without ever waiting: the
// file manager calls this on its interface thread. A non-blocking connection, one send, close.
// Nobody listening, a full backlog or a short write: the message is lost, with no retry, message
// or log; the receiver drops a message that did not come whole.
#pragma once

#include <string>
#include <string_view>

namespace nimbora::faldrin {

// True when the whole message went into the connection (not that the program took it).
// `socketPath` empty: commandSocketPath().
bool sendCommandMessageNow(std::string_view message, const std::string& socketPath = {});

}  // namespace nimbora::faldrin
