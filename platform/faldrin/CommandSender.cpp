#include "platform/faldrin/CommandSender.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/shell/CommandSocket.h"
#include "platform/shell/FileDescriptor.h"

namespace nimbora::faldrin {
bool sendCommandMessageNow(std::string_view message, const std::string& socketPath) {
    const std::string path = socketPath.empty() ? commandSocketPath() : socketPath;
    sockaddr_un address{};
    if (path.empty() || path.size() >= sizeof(address.sun_path) || message.empty()) return false;
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, path.size());

    const FileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (socket.get() < 0) return false;
    // A local stream connection is made or refused at once; with the backlog full, a non-blocking
    // connect fails with EAGAIN rather than waiting for room.
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
        return false;
    const ssize_t sent = ::send(socket.get(), message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    return sent == static_cast<ssize_t>(message.size());
}

}  // namespace nimbora::faldrin
