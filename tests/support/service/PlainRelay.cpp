/*
 * Accepts plain TCP connections on a background thread and spawns one child process per
 * connection, with the socket as its standard input and output. The destructor sets a stop flag,
 * wakes and joins the thread, and only then terminates and reaps the children, so the list of
 * process ids can no longer grow during that walk.
 */
#include "tests/support/service/PlainRelay.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "tests/support/core/LoopbackListener.h"

extern char** environ;

namespace nimbora::test {

PlainRelay::PlainRelay(std::uint16_t tlsPort, std::filesystem::path caPath)
    : tlsPort_(tlsPort), caPath_(std::move(caPath)) {
    listenFd_ = listenOnLoopback(16, port_);
    // Started in the body, not the initializer list, because mutex_, stopping_ and relays_ are
    // declared after acceptThread_ and would not be constructed yet.
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

PlainRelay::~PlainRelay() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    ::shutdown(listenFd_, SHUT_RDWR);  // wakes the blocked accept
    // Joined without the lock held, as the loop may need mutex_ to see stopping_ and return.
    acceptThread_.join();
    ::close(listenFd_);
    std::lock_guard lock(mutex_);
    for (const pid_t relay : relays_) {
        ::kill(relay, SIGTERM);
        ::waitpid(relay, nullptr, 0);
    }
}

std::string PlainRelay::host() const {
    return "127.0.0.1:" + std::to_string(port_);
}

void PlainRelay::acceptLoop() {
    const std::string target = "127.0.0.1:" + std::to_string(tlsPort_);
    const std::string ca = caPath_.string();
    // -quiet: nothing but the server's bytes on standard output; -nocommands: lines the client
    // sends are never read as s_client commands.
    std::vector<std::string> argv = {"openssl",     "s_client",  "-quiet",
                                     "-nocommands", "-connect",  target,
                                     "-servername", "localhost", "-verify_return_error",
                                     "-CAfile",     ca};
    std::vector<char*> args;
    // The pointers refer into argv's strings, so argv must stay alive and unchanged while args is
    // in use.
    for (std::string& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    for (;;) {
        const int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EINTR) continue;
            return;
        }
        std::lock_guard lock(mutex_);
        if (stopping_) {
            ::close(client);
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // dup2 leaves the copies without close-on-exec, so the child keeps the connection as
        // descriptors 0 and 1 while the original closes on exec.
        posix_spawn_file_actions_adddup2(&actions, client, STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, client, STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        pid_t relay = -1;
        if (::posix_spawnp(&relay, args[0], &actions, nullptr, args.data(), environ) == 0) {
            relays_.push_back(relay);
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(client);  // the relay holds it now
    }
}

}  // namespace nimbora::test
