#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/faldrin/CommandSender.h"
#include "tests/faldrin/ChannelReceiver.h"
#include "tests/support/core/TempDir.h"

namespace nimbora::faldrin {
namespace {

using std::chrono::steady_clock;

class FaldrinSenderTest : public ::testing::Test {
  protected:
    const nimbora::test::TempDir runtime_;
    const std::string socketPath_ = (runtime_.path() / "nimbora" / "command").string();
    const std::string message_ = test::framedMessage("-sync", "/home/u/a");
};

TEST_F(FaldrinSenderTest, HandsTheWholeMessageToOneConnection) {
    test::ChannelReceiver receiver(runtime_.path(), 4);
    EXPECT_TRUE(sendCommandMessageNow(message_, socketPath_));
    EXPECT_EQ(receiver.takeWaiting(), std::vector<std::string>{message_});
}

TEST_F(FaldrinSenderTest, ReturnsAtOnceWhenNobodyCanTakeIt) {
    // Nobody listens: no socket file, and a socket file left by an ended program.
    EXPECT_FALSE(sendCommandMessageNow(message_, socketPath_));
    { test::ChannelReceiver ended(runtime_.path(), 1); }
    EXPECT_FALSE(sendCommandMessageNow(message_, socketPath_));
    ::unlink(socketPath_.c_str());

    // A program that accepts nothing: once its backlog is full, the send fails without waiting.
    test::ChannelReceiver stuck(runtime_.path(), 0);
    const int waiting = stuck.fillBacklog();
    ASSERT_LT(waiting, 1000) << "the backlog never filled";
    const auto start = steady_clock::now();
    EXPECT_FALSE(sendCommandMessageNow(message_, socketPath_));
    EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(stuck.takeWaiting(), std::vector<std::string>(static_cast<std::size_t>(waiting)));

    // Paths that cannot name a local socket.
    EXPECT_FALSE(sendCommandMessageNow(message_, "/" + std::string(200, 'x')));
}

}  // namespace
}  // namespace nimbora::faldrin
