/*
 * Plays the listening end of a local stream socket and builds the bytes a message on it should
 * have. The constructor binds and listens; nothing is accepted until takeWaiting() drains the
 * queue, so connections stay pending in the backlog between calls. fillBacklog() uses that to
 * occupy the queue with silent connections, which the destructor closes.
 */
#include "tests/faldrin/ChannelReceiver.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>

namespace nimbora::faldrin::test {
namespace {

sockaddr_un socketAddress(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copying at most one byte less than the field holds leaves the zeroed last byte as
    // terminator.
    path.copy(address.sun_path, sizeof(address.sun_path) - 1);
    return address;
}

}  // namespace

std::string framedMessage(const std::string& word, const std::string& path) {
    const std::string payload = word + "\t" + path;
    std::string bytes;
    // Shifts of 24, 16, 8 and 0 emit the high byte first: a 300-byte payload (0x12c) starts with
    // 00 00 01 2c. The tab counts towards the length.
    for (int shift = 24; shift >= 0; shift -= 8) bytes += static_cast<char>((payload.size() >> shift) & 0xff);
    return bytes + payload;
}

ChannelReceiver::ChannelReceiver(const std::filesystem::path& runtimeFolder, int backlog)
    : path_((runtimeFolder / "nimbora" / "command").string()) {
    const std::string folder = (runtimeFolder / "nimbora").string();
    // Makes one level only, so the runtime folder must exist; a folder left by an earlier receiver
    // is accepted.
    EXPECT_TRUE(::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST) << folder;
    listening_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = socketAddress(path_);
    EXPECT_EQ(::bind(listening_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0) << path_;
    EXPECT_EQ(::listen(listening_, backlog), 0);
}

ChannelReceiver::~ChannelReceiver() {
    for (const int filler : fillers_) ::close(filler);
    ::close(listening_);
}

std::vector<std::string> ChannelReceiver::takeWaiting() {
    // A sender's connection and its bytes are queued before its send returns, so whatever was
    // sent is waiting now.
    std::vector<std::string> messages;
    // A zero timeout makes the loop end as soon as no connection is pending, instead of blocking
    // in accept().
    for (pollfd ready{listening_, POLLIN, 0}; ::poll(&ready, 1, 0) == 1; ready.revents = 0) {
        const int connection = ::accept(listening_, nullptr, nullptr);
        if (connection < 0) break;
        pollfd readable{connection, POLLIN, 0};
        std::string bytes;
        char buffer[4096];
        // A sender has closed its end; a filler connection is still open and sent nothing.
        while (::poll(&readable, 1, 0) == 1) {
            const ssize_t n = ::read(connection, buffer, sizeof(buffer));
            if (n <= 0) break;
            bytes.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(connection);
        // A connection that sent nothing still adds an empty string, so the result has one entry
        // per accepted connection.
        messages.push_back(std::move(bytes));
    }
    return messages;
}

int ChannelReceiver::fillBacklog() {
    const sockaddr_un address = socketAddress(path_);
    while (fillers_.size() < 1000) {
        // Non-blocking, so that connect() on a full backlog fails at once and ends the loop rather
        // than waiting for an accept.
        const int filler = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (::connect(filler, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
            ::close(filler);
            break;
        }
        fillers_.push_back(filler);
    }
    return static_cast<int>(fillers_.size());
}

}  // namespace nimbora::faldrin::test
