#include "platform/faldrin/CommandSender.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/shell/CommandSocket.h"

namespace nimbora::faldrin {
namespace {

// A socket descriptor closed when it goes out of scope.
class SocketHandle {
  public:
    explicit SocketHandle(int descriptor) : descriptor_(descriptor) {}
    ~SocketHandle() {
        if (descriptor_ >= 0) ::close(descriptor_);
    }
    SocketHandle(const SocketHandle&) = delete;
    SocketHandle& operator=(const SocketHandle&) = delete;

    int get() const { return descriptor_; }

  private:
    int descriptor_;
};

}  // namespace

bool sendCommandMessageNow(std::string_view message, const std::string& socketPath) {
    const std::string path = socketPath.empty() ? commandSocketPath() : socketPath;
    sockaddr_un address{};
    if (path.empty() || path.size() >= sizeof(address.sun_path) || message.empty()) return false;
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, path.size());

    const SocketHandle socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (socket.get() < 0) return false;
    // A local stream connection is made or refused at once; with the backlog full, a non-blocking
    // connect fails with EAGAIN rather than waiting for room.
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
        return false;
    const ssize_t sent = ::send(socket.get(), message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    return sent == static_cast<ssize_t>(message.size());
}

}  // namespace nimbora::faldrin
