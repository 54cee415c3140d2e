// Shared set-up of the session tests: a local service per test, the client's settings pointed
// at it, a clock and pauses that tests control, and a login whose challenge response the test
// computes itself (the client's own login is not part of these tests).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "core/session/ServerConnection.h"
#include "tests/support/core/ScopedEnvironment.h"
#include "tests/support/service/LocalService.h"

namespace nimbora::test {

// A clock that moves only when told to, or by the pauses a connection takes (which return at
// once). Copies of timing() share the state.
class ManualClock {
  public:
    ManualClock();
    ConnectionTiming timing() const;
    void advance(std::chrono::milliseconds by);
    // Sum of every pause taken so far.
    std::chrono::milliseconds paused() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

class SessionTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // A connection to the service's API host on the manual clock.
    std::unique_ptr<ServerConnection> apiConnection();
    // Seeds an account and logs in on `connection` with a response computed here; the session
    // id becomes the process's, so every new connection resumes it. Returns the account.
    SeededAccount logIn(ServerConnection& connection);
    // A logged-in connection to the API host.
    std::unique_ptr<ServerConnection> loggedInConnection();

    std::unique_ptr<LocalService> service_;
    std::unique_ptr<ScopedEnvironment> environment_;
    ManualClock clock_;
    SeededAccount account_;
};

// The hex SHA-256 of `bytes`: the id under which the service files a block.
std::string blockIdOf(const std::string& bytes);

}  // namespace nimbora::test
