// ServerConnection against servers that stall or announce more than they send: every wait for
// the server is bounded, a core stop ends it, and announced lengths allocate only what arrives.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime/BuildSettings.h"
#include "core/runtime/GlobalShutdownRegistry.h"
#include "core/runtime/SafeSingleton.h"
#include "core/runtime/TimeUtils.h"
#include "core/session/ServerConnection.h"
#include "tests/session/SessionTestFixture.h"
#include "tests/support/core/LoopbackListener.h"

namespace nimbora {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

const std::string kUnknownBlockId(64, 'e');
const std::string kUnknownFsid(64, 'f');

// A TCP listener on 127.0.0.1 that never accepts and never sends a byte. The kernel completes
// the TCP handshake of a connect while the accept queue has room; with `fullQueue` the queue is
// filled first, so that a further connect is never answered at all.
class SilentListener {
  public:
    explicit SilentListener(bool fullQueue) : fd_(test::listenOnLoopback(fullQueue ? 0 : 16, port_)) {
        if (fullQueue) {
            // A queue of length 0 holds one connection.
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(port_);
            filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (::connect(filler_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                throw std::runtime_error("cannot fill the accept queue");
            }
        }
    }
    ~SilentListener() {
        if (filler_ >= 0) ::close(filler_);
        if (fd_ >= 0) ::close(fd_);
    }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

  private:
    std::uint16_t port_ = 0;  // before fd_, which sets it
    int fd_ = -1;
    int filler_ = -1;
};

constexpr milliseconds kTestBound{1000};
const ConnectionLimits kShortLimits{kTestBound, kTestBound, kTestBound, kTestBound};

// A block larger than what the socket buffers of both ends and the service's reader hold, so that
// a server that stops reading leaves its writer waiting.
const std::string& largeBlock() {
    static const std::string block(64u << 20, 'w');
    return block;
}

std::string putLargeBlock(ServerConnection& connection) {
    const std::string& block = largeBlock();
    const std::string line = "PUT:" + test::blockIdOf(block) + ":" + std::to_string(block.size()) + ":" +
                             std::to_string(block.size()) + "\n";
    return connection.request(line, block);
}

// One way a server can stall, and the request that meets it.
struct Stall {
    std::string name;
    // Prepares the stall and returns the connection to use (on the system clock).
    std::function<std::unique_ptr<ServerConnection>()> prepare;
    // Runs the request; its result as text.
    std::function<std::string(ServerConnection&)> request;
    std::string expected;       // the request's result at the bound
    std::string expectedError;  // part of lastError() then
};

class ServerConnectionLimitsTest : public test::SessionTest {
  protected:
    std::unique_ptr<ServerConnection> connectionTo(const std::string& host) {
        auto connection = std::make_unique<ServerConnection>(host);
        connection->setTiming(ConnectionTiming::system());
        return connection;
    }
    std::unique_ptr<ServerConnection> serviceConnection() {
        auto connection = loggedInConnection();
        connection->setTiming(ConnectionTiming::system());
        return connection;
    }

    static std::string getBlock(ServerConnection& connection) {
        std::string data;
        return connection.getBlock(kUnknownBlockId, data) ? "OK" : "failed";
    }

    // The four places where a server can leave the client waiting.
    std::vector<Stall> stalls() {
        const auto time = [](ServerConnection& c) { return c.sendCommand("TIME"); };
        return {
            {"a TCP connect that is never answered",
             [this] {
                 listener_ = std::make_unique<SilentListener>(true);
                 return connectionTo(listener_->host());
             },
             time, std::string(kNetworkError), "connect: no answer"},
            {"a TLS handshake that is never answered",
             [this] {
                 listener_ = std::make_unique<SilentListener>(false);
                 return connectionTo(listener_->host());
             },
             time, std::string(kNetworkError), "TLS handshake: no answer"},
            {"a reply line that never comes",
             [this] {
                 auto connection = serviceConnection();
                 service_->hookDelay("TIME", 3600);
                 return connection;
             },
             time, std::string(kSockTimeout), "no reply within"},
            {"announced bytes that stop coming",
             [this] {
                 auto connection = serviceConnection();
                 service_->hookReply("GET", "DATA:5\nab", 2);
                 return connection;
             },
             getBlock, "failed", "no data within"},
            {"a frame that the server stops taking",
             [this] {
                 auto connection = serviceConnection();
                 service_->hookDelay("TIME", 3600);
                 // While the service holds this answer it reads nothing more of the connection.
                 if (!connection->writeFrame("TIME", std::nullopt)) throw std::runtime_error("TIME not sent");
                 return connection;
             },
             putLargeBlock, std::string(kSockTimeout), "took no bytes within"},
        };
    }

    // Meets every stall at once, each on a thread of its own with limits far beyond the test,
    // and stops the core while they wait. A failure text, or "".
    std::string stopWhileEveryStallWaits() {
        const ConnectionLimits longLimits{seconds(120), seconds(120), seconds(120), seconds(120)};
        const std::vector<Stall> all = stalls();
        std::vector<std::unique_ptr<ServerConnection>> connections;
        std::vector<std::unique_ptr<SilentListener>> listeners;
        for (const Stall& stall : all) {
            connections.push_back(stall.prepare());
            connections.back()->setLimits(longLimits);
            listeners.push_back(std::move(listener_));
        }
        std::vector<std::string> results(all.size());
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < all.size(); ++i) {
            threads.emplace_back([&, i] { results[i] = all[i].request(*connections[i]); });
        }
        std::this_thread::sleep_for(milliseconds(1500));  // every request waits by now
        const auto stop = Clock::now();
        SafeSingleton<GlobalShutdownRegistry>::instance()->shutdownAll();
        interruptSleeps();
        for (std::thread& thread : threads) thread.join();
        const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - stop);
        // Liveness bound: a blocked wait wakes every second.
        if (took >= seconds(20)) return "the requests took " + std::to_string(took.count()) + " ms to end";
        for (std::size_t i = 0; i < all.size(); ++i) {
            if (results[i] == "OK") return all[i].name + " succeeded";
        }
        return "";
    }

    std::unique_ptr<SilentListener> listener_;
};

TEST_F(ServerConnectionLimitsTest, EveryWaitForAStalledServerEndsAtItsBound) {
    for (const Stall& stall : stalls()) {
        SCOPED_TRACE(stall.name);
        auto connection = stall.prepare();
        connection->setLimits(kShortLimits);
        const auto start = Clock::now();
        EXPECT_EQ(stall.request(*connection), stall.expected);
        const auto waited = Clock::now() - start;
        EXPECT_GE(waited, kTestBound);
        EXPECT_LT(waited, seconds(30)) << "liveness bound";
        EXPECT_NE(connection->lastError().find(stall.expectedError), std::string::npos)
            << connection->lastError();
        EXPECT_FALSE(connection->isConnected());
        EXPECT_EQ(openConnectionCount(), 0);
    }

    // The next request connects again and is answered in step.
    service_->clearHooks();
    auto connection = serviceConnection();
    connection->setLimits(kShortLimits);
    service_->hookDelay("TIME", 3600);
    const int before = service_->lastConnectionId();
    EXPECT_EQ(connection->sendCommand("TIME"), kSockTimeout);
    std::int64_t time = 0;
    EXPECT_TRUE(connection->getServerTime(time));
    EXPECT_GT(time, 1600000000000);
    EXPECT_EQ(service_->lastConnectionId(), before + 1);
}

TEST_F(ServerConnectionLimitsTest, ABlockThatTheServerStopsTakingIsPutAgainOnANewConnection) {
    auto connection = serviceConnection();
    connection->setLimits(kShortLimits);
    service_->hookDelay("TIME", 3600);
    ASSERT_TRUE(connection->writeFrame("TIME", std::nullopt));
    const int stalled = service_->lastConnectionId();

    const std::string& block = largeBlock();
    // The service answers "OK" only to the whole block, whose id is its digest.
    EXPECT_TRUE(connection->putBlock(test::blockIdOf(block), block, block.size()));
    EXPECT_EQ(service_->lastConnectionId(), stalled + 1);
    EXPECT_TRUE(connection->isConnected());
}

TEST_F(ServerConnectionLimitsTest, ACoreStopEndsEveryWaitPromptly) {
    // The stop cannot be undone in a process: it runs in a child (the program run again for this
    // test alone).
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const std::string failure = stopWhileEveryStallWaits();
            if (!failure.empty()) std::cerr << "child failure: " << failure << std::endl;
            std::_Exit(failure.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// The peak resident memory of the process, in bytes, since the last resetPeakMemory.
std::int64_t peakMemory() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
    }
    return -1;
}

bool resetPeakMemory() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear);
}

TEST_F(ServerConnectionLimitsTest, AnAnnouncedLengthAllocatesOnlyWhatArrives) {
    auto connection = loggedInConnection();
    if (!resetPeakMemory() || peakMemory() < 0) GTEST_SKIP() << "the kernel does not report peak memory";
    const std::int64_t before = peakMemory();

    // The largest length a reply may announce, then the server closes: nothing near it may be
    // allocated, for one block of data or for a part of a multi-part reply.
    const std::string limit = std::to_string(settings::kMaxDataPayload);
    service_->hookReply("GET", "DATA:" + limit + "\nabc", 2, /*closeAfter=*/true);
    std::string data;
    EXPECT_FALSE(connection->getBlock(kUnknownBlockId, data));
    service_->hookReply("FS-GET-MANIFEST", "DATA:1\nm:" + limit + "\nabc", 2, /*closeAfter=*/true);
    std::vector<std::string> parts;
    EXPECT_FALSE(connection->getManifest(kUnknownFsid, parts));

    const std::int64_t grown = peakMemory() - before;
    EXPECT_LT(grown, static_cast<std::int64_t>(settings::kMaxDataPayload / 16))
        << "peak memory grew by " << grown << " bytes";
}

TEST_F(ServerConnectionLimitsTest, AMultiPartReplyIsRefusedWhereItsTotalPassesTheLimit) {
    auto connection = loggedInConnection();
    connection->setTiming(ConnectionTiming::system());
    // Each part within the limit, together beyond it: refused at the header that passes it,
    // without waiting for its bytes (the server sends none and keeps the connection open).
    const std::string limit = std::to_string(settings::kMaxDataPayload);
    service_->hookReply("FS-GET-MANIFEST", "DATA:2\na:1\nxb:" + limit + "\n", 2);
    std::vector<std::string> parts;
    const auto start = Clock::now();
    EXPECT_FALSE(connection->getManifest(kUnknownFsid, parts));
    EXPECT_LT(Clock::now() - start, seconds(60)) << "the reader waited for the announced bytes";
    EXPECT_TRUE(parts.empty());
    EXPECT_EQ(connection->lastError(), "broken multi-part DATA reply");
}

}  // namespace
}  // namespace nimbora
