// The local service for the tree tests that fetch blocks: started on first use with one account
// signed in, whose session every pooled connection resumes; stopped after the last test.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/runtime/LoginState.h"
#include "core/session/ApiBootstrap.h"
#include "core/session/ServerConnection.h"
#include "core/session/ServerConnectionLease.h"
#include "core/session/SessionState.h"
#include "tests/support/core/ScopedEnvironment.h"
#include "tests/support/service/ChallengeLogin.h"
#include "tests/support/service/LocalService.h"

namespace nimbora::test {

class VfsTestService {
  public:
    static LocalService& service() {
        if (!slot()) slot().reset(new VfsTestService());
        return *slot()->service_;
    }
    static void stop() { slot().reset(); }

    // How many "<word>:" commands the service has received on its API connections so far.
    static std::size_t commandCount(const std::string& word) {
        const std::vector<std::string> lines = service().receivedLines(0, "api");
        return static_cast<std::size_t>(
            std::count_if(lines.begin(), lines.end(),
                          [&](const std::string& line) { return line.rfind(word + ":", 0) == 0; }));
    }

  private:
    VfsTestService()
        : service_(std::make_unique<LocalService>()),
          environment_(service_->clientEnvironment(), std::vector<std::string>{"NIMBORA_PORT"}) {
        resetNetworkingForTesting();
        setSessionId("");
        const SeededAccount account = service_->seedAccount("tree@example.com", "tree password hash");
        ServerConnectionLease lease;
        const std::optional<std::string> session = challengeLogin(*lease.get(), account);
        if (!session) throw std::runtime_error("login on the local service failed");
        setSessionId(*session);
        loginStateRegistration()->get()->setLoggedIn();
    }

    static std::unique_ptr<VfsTestService>& slot() {
        static std::unique_ptr<VfsTestService> instance;
        return instance;
    }

    std::unique_ptr<LocalService> service_;
    ScopedEnvironment environment_;
};

// Stops the service after the last test; registered by the test program's main().
class VfsTestServiceEnvironment : public ::testing::Environment {
  public:
    void TearDown() override { VfsTestService::stop(); }
};

}  // namespace nimbora::test
