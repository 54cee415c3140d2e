/*
 * Checks how threads blocked in waitWhile are let go: by a change of state, by the registry's
 * shutdown sweep, or when the last holder drops the registration. The last two leave the state's
 * value alone but open the gate for good, so later waits return at once even while their value
 * holds. Waiters run on threads of their own, and a short timeout on their futures shows that they
 * are still blocked. Each blocked waiter has to be released before its future is destroyed,
 * because a future from std::async waits for its thread.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <vector>

#include "core/runtime/GlobalShutdownRegistry.h"
#include "core/transfer/CurrentCloudifyState.h"

namespace nimbora {
namespace {

using namespace std::chrono_literals;
using State = CurrentCloudifyState;

// A waiter that is meant to stay blocked is given this long to show that it does not return.
constexpr auto kStillBlocked = 50ms;

// The async policy forces a real thread. A deferred call would not start until get(), and wait_for
// would report deferred instead of a timeout. The lambda's own shared pointer keeps the state
// alive while it waits.
std::future<void> waitWhileAsync(const std::shared_ptr<State>& state, std::int32_t value) {
    return std::async(std::launch::async, [state, value] { state->waitWhile(value); });
}

// Each test uses a registry of its own, standing for the process-wide one.
class CurrentCloudifyStateTest : public ::testing::Test {
  protected:
    // As a folder tree registers its state.
    std::shared_ptr<CloudifyStateRegistration> registerState() {
        // The registration is given a plain pointer to the fixture's registry. Locals of a test
        // body end before the fixture does, so the registry outlives them.
        return std::make_shared<CloudifyStateRegistration>(&registry_,
                                                           std::make_shared<State>(State::Created));
    }
    GlobalShutdownRegistry registry_;
};

TEST_F(CurrentCloudifyStateTest, FreshStateIsCreatedAndWaitsOnlyWhileItsValueHolds) {
    auto registration = registerState();
    auto state = registration->get();
    EXPECT_EQ(state->get(), State::Created);
    state->waitWhile(State::Paused);  // returns at once
    state->set(State::Running);
    state->waitWhile(State::Paused);
    EXPECT_EQ(state->get(), State::Running);
}

TEST_F(CurrentCloudifyStateTest, PausedWaiterReturnsOnResumeOrCancel) {
    auto registration = registerState();
    auto state = registration->get();
    for (std::int32_t wakeWith : {State::Running, State::Cancelled}) {
        state->set(State::Paused);
        std::vector<std::future<void>> waiters;
        // Three waiters check that one set wakes them all; if it woke only one, the get() calls
        // below would hang.
        for (int i = 0; i < 3; ++i) waiters.push_back(waitWhileAsync(state, State::Paused));
        EXPECT_EQ(waiters[0].wait_for(kStillBlocked), std::future_status::timeout);
        state->set(wakeWith);
        for (auto& waiter : waiters) waiter.get();
    }
    state->shutdown();
}

TEST_F(CurrentCloudifyStateTest, ToggleSwapsRunningAndPausedAndLeavesOtherStatesAlone) {
    // Not registered anywhere, so nothing but the toggles can release the waiter here.
    auto state = std::make_shared<State>(State::Running);
    std::vector<std::int32_t> changes;
    auto record = [&](std::int32_t next) { changes.push_back(next); };

    EXPECT_EQ(state->togglePause(record), State::Paused);
    auto waiter = waitWhileAsync(state, State::Paused);
    EXPECT_EQ(waiter.wait_for(kStillBlocked), std::future_status::timeout);
    EXPECT_EQ(state->togglePause(record), State::Running);
    waiter.get();
    EXPECT_EQ(changes, (std::vector<std::int32_t>{State::Paused, State::Running}));

    // Neither state can be paused or resumed: the toggle returns it unchanged and does not call
    // the callback, so the list keeps its two entries.
    for (std::int32_t unchanged : {State::Created, State::Cancelled}) {
        state->set(unchanged);
        EXPECT_EQ(state->togglePause(record), unchanged);
        EXPECT_EQ(state->get(), unchanged);
    }
    EXPECT_EQ(changes.size(), 2u);
}

TEST_F(CurrentCloudifyStateTest, CoreStopReleasesPausedWaitersAndKeepsTheState) {
    auto registration = registerState();
    auto state = registration->get();
    state->set(State::Paused);
    auto waiter = waitWhileAsync(state, State::Paused);
    EXPECT_EQ(waiter.wait_for(kStillBlocked), std::future_status::timeout);

    registry_.shutdownAll();
    waiter.get();
    EXPECT_EQ(state->get(), State::Paused) << "the sweep leaves the state as it was";
    state->waitWhile(State::Paused);  // never blocks again
    state->set(State::Running);
    EXPECT_EQ(state->get(), State::Running);
    // The state is Running and the wait is for Running, yet it returns: after the sweep the gate
    // is open for this value too, not just for Paused.
    state->waitWhile(State::Running);
}

TEST_F(CurrentCloudifyStateTest, StateRegisteredAfterTheSweepIsShutAtOnce) {
    // The sweep comes first here. A state registered later must be shut on arrival, or its waiters
    // would miss the only sweep and stay blocked.
    registry_.shutdownAll();
    auto registration = registerState();
    auto state = registration->get();
    state->set(State::Paused);
    state->waitWhile(State::Paused);  // does not block
    EXPECT_EQ(state->get(), State::Paused);
}

TEST_F(CurrentCloudifyStateTest, OnlyTheLastRegistrationHolderReleasesPausedWaiters) {
    auto treeHolds = registerState();
    // Copies the shared pointer, not the registration: one registration now has two holders, and
    // only the second reset below ends it.
    auto jobHolds = treeHolds;  // the cloudify job's copy
    // This separate pointer keeps the state alive after the registration is gone, so its value can
    // still be read at the end.
    auto state = treeHolds->get();
    state->set(State::Paused);
    auto waiter = waitWhileAsync(state, State::Paused);

    treeHolds.reset();  // the folder tree goes; the job still holds the registration
    EXPECT_EQ(waiter.wait_for(kStillBlocked), std::future_status::timeout);
    jobHolds.reset();
    waiter.get();
    EXPECT_EQ(state->get(), State::Paused);

    registry_.shutdownAll();  // the state left the registry: nothing more happens to it
}

}  // namespace
}  // namespace nimbora
