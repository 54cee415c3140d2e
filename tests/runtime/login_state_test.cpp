/*
 * Checks how waitForLogin answers: false when the time runs out or after shutdown, true once
 * setLoggedIn has been called, even if shutdown came first. The hour-long waits must end early, so
 * a lost release shows as a stall.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <vector>

#include "core/runtime/LoginState.h"

namespace nimbora {
namespace {

using namespace std::chrono_literals;

TEST(LoginState, WaitReportsLoginTimeoutAndShutdown) {
    LoginState nobody;
    EXPECT_FALSE(nobody.waitForLogin(20ms));

    LoginState signedIn;
    signedIn.setLoggedIn();
    EXPECT_TRUE(signedIn.waitForLogin(1h));

    LoginState stopped;
    stopped.shutdown();
    stopped.shutdown();
    EXPECT_FALSE(stopped.waitForLogin(1h));  // at once, although nobody signed in

    stopped.setLoggedIn();  // the core stop's order: shutdown, then setLoggedIn
    EXPECT_TRUE(stopped.waitForLogin(1h));
    // With login set, even the extreme durations return true. The negative minimum is a wait that
    // is already over, and it reports false while nobody has signed in.
    EXPECT_TRUE(stopped.waitForLogin(std::chrono::microseconds::max()));
    EXPECT_TRUE(stopped.waitForLogin(std::chrono::microseconds::min()));
    EXPECT_FALSE(nobody.waitForLogin(std::chrono::microseconds::min()));
}

TEST(LoginState, LoginOrShutdownWakesEveryWaiter) {
    for (const bool login : {true, false}) {
        LoginState state;
        std::vector<std::future<bool>> waiters;
        for (int i = 0; i < 4; ++i) {
            waiters.push_back(std::async(std::launch::async, [&] { return state.waitForLogin(1h); }));
        }
        if (login) {
            state.setLoggedIn();
        } else {
            state.shutdown();
        }
        // The result is the same whether a waiter was already blocked or started after the call,
        // because both states persist.
        for (auto& waiter : waiters) EXPECT_EQ(waiter.get(), login);
    }
}

TEST(LoginState, ProcessWideRegistrationIsOneObject) {
    auto first = loginStateRegistration();
    auto second = loginStateRegistration();
    EXPECT_EQ(first, second);
    ASSERT_NE(first->get(), nullptr);
}

}  // namespace
}  // namespace nimbora
