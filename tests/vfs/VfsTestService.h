// The local service for the tree tests that talk to the server: started on first use with one
// account signed in through the configuration store (so the store has the account's uuid and data
// key), whose session every pooled connection resumes; stopped after the last test.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/runtime/LoginState.h"
#include "core/runtime/SafeSingleton.h"
#include "core/session/ApiBootstrap.h"
#include "core/session/ConfigStore.h"
#include "core/session/SessionState.h"
#include "tests/support/core/ScopedEnvironment.h"
#include "tests/support/service/LocalService.h"

namespace nimbora::test {

class VfsTestService {
  public:
    static LocalService& service() {
        if (!slot()) slot().reset(new VfsTestService());
        return *slot()->service_;
    }
    static void stop() { slot().reset(); }
    static const SeededAccount& account() {
        service();
        return slot()->account_;
    }

    // How many "<word>:" commands the service has received on its API connections so far.
    static std::size_t commandCount(const std::string& word) {
        const std::vector<std::string> lines = service().receivedLines(0, "api");
        return static_cast<std::size_t>(
            std::count_if(lines.begin(), lines.end(),
                          [&](const std::string& line) { return line.rfind(word + ":", 0) == 0; }));
    }

    // Where each API connection's transcript stands, to read what came after.
    using TranscriptMark = std::map<int, std::size_t>;
    static TranscriptMark mark() {
        TranscriptMark lines;
        for (const TranscriptConnection& connection : service().transcripts(0, "api")) {
            lines[connection.id] = connection.texts("in").size();
        }
        return lines;
    }
    // What the client sent on the API connections since `since`, connection by connection in the
    // order the service accepted them (pooled connections carry on from where they stood).
    static std::vector<std::string> sentSince(const TranscriptMark& since) {
        std::vector<std::string> sent;
        for (const TranscriptConnection& connection : service().transcripts(0, "api")) {
            const std::vector<std::string> lines = connection.texts("in");
            const auto before = since.find(connection.id);
            const std::size_t skip = before == since.end() ? 0 : std::min(before->second, lines.size());
            sent.insert(sent.end(), lines.begin() + static_cast<std::ptrdiff_t>(skip), lines.end());
        }
        return sent;
    }

  private:
    VfsTestService()
        : service_(std::make_unique<LocalService>(singleProcessArguments())),
          environment_(service_->clientEnvironment(), std::vector<std::string>{"NIMBORA_PORT"}) {
        resetNetworkingForTesting();
        setSessionId("");
        account_ = service_->seedAccount("tree@example.com", "tree password hash");
        if (SafeSingleton<ConfigStore>::instance()->signIn(account_.email, account_.passwordHash, "") !=
            kSignedIn) {
            throw std::runtime_error("sign-in on the local service failed");
        }
        loginStateRegistration()->get()->setLoggedIn();
    }

    static std::unique_ptr<VfsTestService>& slot() {
        static std::unique_ptr<VfsTestService> instance;
        return instance;
    }

    std::unique_ptr<LocalService> service_;
    ScopedEnvironment environment_;
    SeededAccount account_;
};

// Stops the service after the last test; registered by the test program's main().
class VfsTestServiceEnvironment : public ::testing::Environment {
  public:
    void TearDown() override { VfsTestService::stop(); }
};

}  // namespace nimbora::test
