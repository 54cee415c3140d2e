// Shared set-up of the block transfer tests (header only; users link nimbora_session, nimbora_vfs
// and crypt): one local service per test program with one account signed in, transcript marks
// for counting round trips, and a way to run tests of the process-wide workers in a child process.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/runtime/CoreThreadGroups.h"
#include "core/runtime/LoginState.h"
#include "core/session/ApiBootstrap.h"
#include "core/session/ConnectionPool.h"
#include "core/session/ServerConnection.h"
#include "core/session/ServerConnectionLease.h"
#include "core/session/SessionState.h"
#include "core/transfer/BlockPrefetch.h"
#include "core/transfer/CloudWriter.h"
#include "tests/support/core/ScopedEnvironment.h"
#include "tests/support/service/ChallengeLogin.h"
#include "tests/support/service/LocalService.h"
#include "tests/support/stores/StoreTestSupport.h"

namespace nimbora::test {

// The service of this test program, started on first use: the client's settings point at it and
// an account is signed in, whose session every pooled connection resumes. Pooled connections keep
// the host they were made for, so the program never switches to another service.
class TransferService {
  public:
    static TransferService& get() {
        if (!instance()) instance().reset(new TransferService());
        return *instance();
    }
    // Stops the service, if it was started; the environment calls it after the last test.
    static void stop() { instance().reset(); }

    LocalService& service() { return *service_; }
    const SeededAccount& account() const { return account_; }

  private:
    TransferService()
        : service_(std::make_unique<LocalService>(singleProcessArguments())),
          environment_(service_->clientEnvironment(), std::vector<std::string>{"NIMBORA_PORT"}) {
        resetNetworkingForTesting();
        setSessionId("");
        account_ = service_->seedAccount("transfer@example.com", "transfer password hash");
        ServerConnectionLease lease;
        const std::optional<std::string> session = challengeLogin(*lease.get(), account_);
        if (!session) throw std::runtime_error("login on the local service failed");
        setSessionId(*session);
        loginStateRegistration()->get()->setLoggedIn();
    }

    static std::unique_ptr<TransferService>& instance() {
        static std::unique_ptr<TransferService> service;
        return service;
    }

    std::unique_ptr<LocalService> service_;
    ScopedEnvironment environment_;
    SeededAccount account_;
};

// Stops the service after the last test; registered by the test program's main().
class TransferServiceEnvironment : public ::testing::Environment {
  public:
    void TearDown() override { TransferService::stop(); }
};

// The lines the service received on its API connections from the moment of the mark on.
class TranscriptMark {
  public:
    explicit TranscriptMark(const LocalService& service) : service_(&service) {
        for (const TranscriptConnection& connection : service_->transcripts(0, "api")) {
            seen_[connection.id] = connection.lines.size();
        }
    }

    std::vector<std::string> received() const {
        std::vector<std::string> lines;
        for (const TranscriptConnection& connection : service_->transcripts(0, "api")) {
            const auto seen = seen_.find(connection.id);
            const std::size_t skip = seen == seen_.end() ? 0 : seen->second;
            for (std::size_t i = skip; i < connection.lines.size(); ++i) {
                if (connection.lines[i].direction == "in") lines.push_back(connection.lines[i].text);
            }
        }
        return lines;
    }

    // The received lines whose command word is `word` ("HAS", "PUT", "GET", "PRE").
    std::vector<std::string> commands(const std::string& word) const {
        std::vector<std::string> matching;
        for (std::string& line : received()) {
            if (line.rfind(word + ":", 0) == 0) matching.push_back(std::move(line));
        }
        return matching;
    }

  private:
    const LocalService* service_;      // not owned
    std::map<int, std::size_t> seen_;  // lines per connection at the mark
};

// Takes every item out of a queue that no worker serves, smallest priority first.
template <class Queue>
std::vector<typename Queue::Item> drain(Queue& queue) {
    std::vector<typename Queue::Item> items;
    while (queue.size() > 0) {
        typename Queue::Item item;
        if (!queue.pop(item, true)) break;
        items.push_back(std::move(item));
    }
    return items;
}

// Tests that talk to the service. Each leaves the process-wide queues empty and the hooks and
// the cache limit cleared.
class TransferTest : public ::testing::Test {
  protected:
    void SetUp() override { service().clearHooks(); }
    void TearDown() override {
        service().clearHooks();
        SafeSingleton<CacheUsage>::instance()->setCacheSize(0);
        drain(*CloudWriter_ThreadGroup::queue());
        drain(*BlockPrefetch_ThreadGroup::queue());
    }

    static LocalService& service() { return TransferService::get().service(); }
};

// Identifiers asked for in one "HAS:" line; the service shortens long lines to
// "<first 512 bytes>...(<n> bytes)".
inline std::size_t hasLineIdCount(const std::string& line) {
    std::size_t length = line.size();
    const std::size_t cut = line.rfind("...(");
    if (cut != std::string::npos) length = std::stoul(line.substr(cut + 4));
    return (length - 4 + 1) / 65;  // "HAS:" then 64 hex digits per id, ":" between them
}

// Closes every pooled connection, so that openConnectionCount() is 0 until the next request.
inline void closePooledConnections() {
    ConnectionPool& pool = ConnectionPool::processPool();
    std::vector<std::unique_ptr<ServerConnectionLease>> leases;
    for (std::size_t i = pool.size(); i > 0; --i) {
        leases.push_back(std::make_unique<ServerConnectionLease>());
        leases.back()->get()->close();
    }
}

// `size` pseudo-random bytes, the same for the same seed.
inline std::string randomBytes(std::size_t size, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(random() & 0xff);
    return bytes;
}

// A seed unique to the running test, so its blocks are new to the service.
inline std::uint64_t testSeed() {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::hash<std::string>{}(std::string(info->test_suite_name()) + "." + info->name()) ^
           static_cast<std::uint64_t>(std::random_device{}());
}

// Runs `body` in a child process (the program run again for this test alone) and expects it to
// return "" (success) or a failure text, which the child prints. For tests that start workers of
// the process-wide groups or shut those down: neither can be undone within a process.
inline void expectInChild(const std::function<std::string()>& body) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const std::string failure = body();
            if (!failure.empty()) std::cerr << "child failure: " << failure << std::endl;
            TransferService::stop();
            std::_Exit(failure.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace nimbora::test
