// The file manager's command program on the real command channel: the running program's receiver
// takes what faldrin-send sends as one command and its one argument, and the program's own
// Messenger puts the same bytes on the wire as faldrin-send.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QString>
#include <QThreadPool>
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <string>

#include "gui/shell/Messenger.h"
#include "gui/shell/MessengerReceiver.h"
#include "platform/shell/CommandSocket.h"
#include "tests/gui/support/ChannelListening.h"
#include "tests/gui/support/FakeCore.h"
#include "tests/support/core/ChildProcess.h"
#include "tests/support/core/TempDir.h"

namespace nimbora {
namespace {

using namespace std::chrono_literals;
using test::FakeCore;

constexpr auto kFaldrinLimit = 30s;  // a run or an exchange takes milliseconds

// The first test pairs these with its expected calls by index, so the two orders have to agree.
const char* const kFaldrinWords[] = {"-cloudify", "-sync", "-sendThis", "-backup"};

// A runtime folder whose channel socket the tests listen on.
class FaldrinChannelTest : public ::testing::Test {
  protected:
    // faldrin-send's exit status, run with the test's runtime folder.
    int runFaldrinSend(const std::string& word, const std::string& path) {
        // The child finds the channel through its runtime folder: nimbora/command below it, the
        // same path as socketPath_.
        test::ChildProcess child({NIMBORA_FALDRIN_SEND, word, path}, test::ChildProcess::Stop::kEndOfInput,
                                 {"XDG_RUNTIME_DIR=" + runtime_.path().string()});
        const std::optional<int> status = child.wait(kFaldrinLimit);
        // -1 covers a run that outlasts the limit and one ended by a signal. It cannot be mistaken
        // for an exit status, which lies between 0 and 255.
        return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    }

    // Declared first, because the two paths below are built from it.
    const test::TempDir runtime_{"faldrin-channel"};
    const std::string socketPath_ = (runtime_ / "nimbora" / "command").string();
    // A folder name beyond ASCII, with the signs Qt's argument substitution would act on.
    const std::string folder_ = (runtime_ / "café 日本" / "100% %1 %2").string();
};

TEST_F(FaldrinChannelTest, ReceiverTakesTheWordAndTheOneArgument) {
    FakeCore core;
    const QString path = QString::fromStdString(folder_);
    // Three words reach the core as cloudifying, with the word itself as the second argument.
    // "-sendThis" is the exception: it becomes a link request that carries the path alone.
    const FakeCore::Call expected[] = {
        {"cloudifying", {path, "-cloudify"}},
        {"cloudifying", {path, "-sync"}},
        {"getSendThisReqLink1", {path}},
        {"cloudifying", {path, "-backup"}},
    };
    {
        // The receiver lives in an inner block, so it is gone before the pool is waited for, while
        // the core outlives every command.
        MessengerReceiver receiver(CommandContext{&core, QString::fromStdString(socketPath_)});
        ASSERT_TRUE(test::startListening(receiver));
        for (std::size_t i = 0; i < std::size(kFaldrinWords); ++i) {
            SCOPED_TRACE(kFaldrinWords[i]);
            core.clearCalls();
            ASSERT_EQ(runFaldrinSend(kFaldrinWords[i], folder_), 0);
            // faldrin-send can exit before its message has been dealt with, so its status 0 does
            // not yet mean that the core was called.
            ASSERT_TRUE(core.waitForCalls(expected[i].name, 1, kFaldrinLimit));
            EXPECT_EQ(core.calls(), QList<FakeCore::Call>{expected[i]});
        }
    }
    QThreadPool::globalInstance()->waitForDone();  // the commands use the core
}

// A plain channel socket: takes one message whole, answers the receipt and returns the bytes.
class PlainReceiver {
  public:
    // The checks are EXPECT ones because GoogleTest's fatal assertions return from the function,
    // which a constructor does not allow.
    explicit PlainReceiver(const std::string& path) {
        descriptor_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address is zeroed and one byte is left over, so the path stays null-terminated; a
        // longer one would be cut.
        path.copy(address.sun_path, sizeof(address.sun_path) - 1);
        EXPECT_EQ(::bind(descriptor_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
        EXPECT_EQ(::listen(descriptor_, 4), 0);
    }
    ~PlainReceiver() { ::close(descriptor_); }
    PlainReceiver(const PlainReceiver&) = delete;
    PlainReceiver& operator=(const PlainReceiver&) = delete;

    // Reads the length first and then just as many bytes as it announces, so it need not wait for
    // the sender to close. After a timeout, an error or an early end it returns what has come so
    // far, which then fails the caller's comparison.
    std::string takeOne() {
        const int limit = static_cast<int>(std::chrono::milliseconds(kFaldrinLimit).count());
        pollfd waiting{descriptor_, POLLIN, 0};
        if (::poll(&waiting, 1, limit) != 1) return "<no connection>";
        const int connection = ::accept4(descriptor_, nullptr, nullptr, SOCK_CLOEXEC);
        std::string bytes;
        const auto readUpTo = [&](std::size_t size) {
            pollfd readable{connection, POLLIN, 0};
            char buffer[4096];
            // size is the total wanted, not an addition: the second call passes the length bytes
            // plus the payload.
            while (bytes.size() < size && ::poll(&readable, 1, limit) == 1) {
                const ssize_t n = ::read(connection, buffer, std::min(sizeof(buffer), size - bytes.size()));
                // 0 is the sender's end of the stream and a negative result an error; either way
                // nothing more will come.
                if (n <= 0) return;
                bytes.append(buffer, static_cast<std::size_t>(n));
            }
        };
        readUpTo(kCommandMessageLengthBytes);
        if (bytes.size() == kCommandMessageLengthBytes) {
            std::array<char, kCommandMessageLengthBytes> length{};
            std::copy(bytes.begin(), bytes.end(), length.begin());
            // The receipt that follows is sent with MSG_NOSIGNAL, because faldrin-send may have
            // exited by then and writing to a closed peer would otherwise raise SIGPIPE and end
            // the test program.
            readUpTo(kCommandMessageLengthBytes + commandMessageLength(length));
            ::send(connection, &kCommandMessageTaken, 1, MSG_NOSIGNAL);
        }
        ::close(connection);
        return bytes;
    }

  private:
    int descriptor_ = -1;
};

TEST_F(FaldrinChannelTest, MessengerSendsTheSameBytes) {
    // bind() creates the socket but not the folder around it.
    ASSERT_EQ(::mkdir((runtime_ / "nimbora").c_str(), 0700), 0);
    PlainReceiver receiver(socketPath_);
    for (const char* word : kFaldrinWords) {
        SCOPED_TRACE(word);
        const std::string payload = std::string(word) + '\t' + folder_;
        // The length counts the bytes of word, tab and path, not characters: "-sync" with a path
        // of 20 bytes gives 5 + 1 + 20 = 26, and é counts as two.
        const auto length = commandMessageLengthBytes(static_cast<std::uint32_t>(payload.size()));
        const std::string expected = std::string(length.data(), length.size()) + payload;

        // Runs to its end before anything is accepted: the connection waits in the listen queue
        // and the bytes in the socket's buffer.
        ASSERT_EQ(runFaldrinSend(word, folder_), 0);
        EXPECT_EQ(receiver.takeOne(), expected);

        // Messenger reports whether the receipt came, so it needs a thread of its own while this
        // one takes the message and answers.
        auto sent = std::async(std::launch::async, [&] {
            return Messenger(QString::fromStdString(socketPath_))
                .send(QString::fromUtf8(word), QString::fromStdString(folder_));
        });
        EXPECT_EQ(receiver.takeOne(), expected);
        EXPECT_TRUE(sent.get()) << "the receipt was not taken";
    }
}

}  // namespace
}  // namespace nimbora
