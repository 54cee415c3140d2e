// A listening TCP socket on 127.0.0.1 at a free port, for test servers.
#pragma once

#include <cstdint>

namespace nimbora::test {

// Binds a new socket (close-on-exec) to 127.0.0.1:0 and listens with `backlog`; returns the socket
// and sets `port`. Throws std::runtime_error when it cannot.
int listenOnLoopback(int backlog, std::uint16_t& port);

}  // namespace nimbora::test
