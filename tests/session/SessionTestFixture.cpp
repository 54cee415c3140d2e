/*
 * Gives each session test a running service and connections whose time the test controls. Order
 * matters in SetUp: the service starts first because the environment is built from it, and
 * networking is reset once that environment is in place. A login stores its session id for the
 * whole process, so both SetUp and TearDown clear it.
 */
#include "tests/session/SessionTestFixture.h"

#include <atomic>
#include <mutex>

#include "core/runtime/Hex.h"
#include "core/runtime/Sha256.h"
#include "core/session/ApiBootstrap.h"
#include "core/session/SessionState.h"
#include "tests/support/service/ChallengeLogin.h"

namespace nimbora::test {

struct ManualClock::State {
    std::mutex mutex;
    std::chrono::steady_clock::time_point now;  // guarded by mutex
    std::chrono::milliseconds paused{0};        // guarded by mutex
};

ManualClock::ManualClock() : state_(std::make_shared<State>()) {
    state_->now = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
}

ConnectionTiming ManualClock::timing() const {
    // The callbacks hold the shared state and not this object, so a connection may outlive the
    // clock it was given.
    auto state = state_;
    return {[state] {
                std::lock_guard lock(state->mutex);
                return state->now;
            },
            [state](std::chrono::milliseconds pause) {
                std::lock_guard lock(state->mutex);
                // A pause moves the time as well as the sum. After advance(5 s) and a pause of 200
                // ms the clock is 5200 ms on, while paused() gives 200 ms.
                state->now += pause;
                state->paused += pause;
                return true;
            }};
}

void ManualClock::advance(std::chrono::milliseconds by) {
    std::lock_guard lock(state_->mutex);
    state_->now += by;
}

std::chrono::milliseconds ManualClock::paused() const {
    std::lock_guard lock(state_->mutex);
    return state_->paused;
}

void SessionTest::SetUp() {
    service_ = std::make_unique<LocalService>(singleProcessArguments());
    environment_ = std::make_unique<ScopedEnvironment>(service_->clientEnvironment(),
                                                       std::vector<std::string>{"NIMBORA_PORT"});
    resetNetworkingForTesting();
    setSessionId("");
}

void SessionTest::TearDown() {
    setSessionId("");
    // The environment goes back before networking is reset, so the reset does not run under the
    // test's settings.
    environment_.reset();
    resetNetworkingForTesting();
}

std::unique_ptr<ServerConnection> SessionTest::apiConnection() {
    auto connection = std::make_unique<ServerConnection>();
    connection->setTiming(clock_.timing());
    return connection;
}

SeededAccount SessionTest::logIn(ServerConnection& connection) {
    // Static, so addresses do not repeat within the process even across tests.
    static std::atomic<int> accounts{0};
    account_ = service_->seedAccount("user" + std::to_string(++accounts) + "@example.com", "password hash");
    const std::optional<std::string> session = challengeLogin(connection, account_);
    EXPECT_TRUE(session) << "login as " << account_.uuid << " failed";
    // A failed login is reported but does not stop the test; the session id is then empty.
    setSessionId(session.value_or(""));
    return account_;
}

std::unique_ptr<ServerConnection> SessionTest::loggedInConnection() {
    auto connection = apiConnection();
    logIn(*connection);
    return connection;
}

std::string blockIdOf(const std::string& bytes) {
    return hexEncodeString(sha256Binary(bytes));
}

}  // namespace nimbora::test
