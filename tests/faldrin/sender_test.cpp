#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/faldrin/CommandSender.h"
#include "tests/support/core/TempDir.h"

namespace nimbora::faldrin {
namespace {

using std::chrono::steady_clock;

// A listening socket that accepts nothing by itself.
class Listener {
  public:
    Listener(const std::string& path, int backlog) : path_(path) {
        descriptor_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, path.size());
        EXPECT_EQ(::bind(descriptor_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
        EXPECT_EQ(::listen(descriptor_, backlog), 0);
    }
    ~Listener() { ::close(descriptor_); }

    // Everything one accepted connection carried until its peer closed.
    std::string acceptAll() {
        pollfd ready{descriptor_, POLLIN, 0};
        if (::poll(&ready, 1, 10000) != 1) return "<nothing to accept>";
        const int connection = ::accept(descriptor_, nullptr, nullptr);
        std::string bytes;
        char buffer[4096];
        for (ssize_t n; (n = ::read(connection, buffer, sizeof(buffer))) > 0;) bytes.append(buffer, n);
        ::close(connection);
        return bytes;
    }

    bool hasConnectionWaiting() const {
        pollfd ready{descriptor_, POLLIN, 0};
        return ::poll(&ready, 1, 0) == 1;
    }

  private:
    std::string path_;
    int descriptor_ = -1;
};

TEST(FaldrinSenderTest, HandsTheWholeMessageToOneConnection) {
    const nimbora::test::TempDir dir;
    const std::string path = (dir.path() / "command").string();
    Listener listener(path, 4);
    const std::string message = std::string("\0\0\0\x0f-sync\t/home/u/a", 19);
    EXPECT_TRUE(sendCommandMessageNow(message, path));
    EXPECT_EQ(listener.acceptAll(), message);
    EXPECT_FALSE(listener.hasConnectionWaiting());
}

TEST(FaldrinSenderTest, ReturnsAtOnceWhenNobodyCanTakeIt) {
    const nimbora::test::TempDir dir;
    const std::string path = (dir.path() / "command").string();
    const std::string message = std::string("\0\0\0\x0f-sync\t/home/u/a", 19);

    // Nobody listens: no socket file, and a socket file left by an ended program.
    EXPECT_FALSE(sendCommandMessageNow(message, path));
    { Listener ended(path, 1); }
    EXPECT_FALSE(sendCommandMessageNow(message, path));
    ::unlink(path.c_str());

    // A program that accepts nothing: once its backlog is full, the send fails without waiting.
    Listener stuck(path, 0);
    const auto start = steady_clock::now();
    int sent = 0;
    while (sendCommandMessageNow(message, path) && sent < 1000) ++sent;
    EXPECT_LT(sent, 1000) << "the backlog never filled";
    EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(10));

    // Paths that cannot name a local socket.
    EXPECT_FALSE(sendCommandMessageNow(message, "/" + std::string(200, 'x')));
}

}  // namespace
}  // namespace nimbora::faldrin
