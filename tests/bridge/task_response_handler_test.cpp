/*
 * Posts responses of several kinds to the task response handler and checks that each known kind
 * comes out as its own signal with its payload intact, and that the handler deletes every response
 * it was given. Signals are observed through a relay and spies, deletions through a counter raised
 * when a response is destroyed. The two are waited for separately, because deletion comes after
 * the signal.
 */
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <atomic>
#include <chrono>
#include <thread>

#include "gui/bridge/TaskResponseHandler.h"
#include "tests/bridge/ResponseRelay.h"

namespace nimbora {
namespace {

using NimboraConstants::AuthResults;

// Posts `response` and counts its deletion, which happens on the handler's thread.
void postCounted(TaskResponse* response, std::atomic<int>& deleted) {
    // Connect before posting: once posted, the response belongs to the handler, which may delete
    // it at any moment.
    QObject::connect(response, &QObject::destroyed, [&deleted] { ++deleted; });
    TaskResponseHandler::instance()->post(response);
}

// Whether `deleted` reaches `count` within a minute: the handler deletes a response after its
// signal went out.
bool deletedBy(const std::atomic<int>& deleted, int count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (deleted.load() < count && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The loop also ends when the counter passes "count", so equality is tested here: five
    // deletions where four were expected give false.
    return deleted.load() == count;
}

TEST(TaskResponseHandler, EachResponseBecomesTheSignalOfItsKindAndIsDeleted) {
    test::ResponseRelay relay;
    QSignalSpy logins(&relay, &test::ResponseRelay::loginStatus);
    QSignalSpy registrations(&relay, &test::ResponseRelay::registerStatus);
    QSignalSpy states(&relay, &test::ResponseRelay::coreStateChange);
    const CoreInterface::CoreStateCallBackArguments arguments{
        {QStringLiteral("uuid"), QStringLiteral("f1")}, {QStringLiteral("sentBytes"), QStringLiteral("7")}};

    std::atomic<int> deleted{0};
    postCounted(new LoginTaskResponse(NimboraConstants::AuthNetworkError), deleted);
    postCounted(new TaskResponse(2, 0), deleted);  // a kind no signal stands for
    postCounted(new SignInTaskResponse(NimboraConstants::AuthUserAlreadyExists), deleted);
    postCounted(new CoreTaskResponse(CoreInterface::CloudifyProgress, arguments), deleted);
    // The core response was posted last, so its signal is awaited on behalf of the three posted
    // before it.
    ASSERT_TRUE(states.wait(30000));

    ASSERT_EQ(logins.count(), 1);
    EXPECT_EQ(logins.at(0).at(0).value<AuthResults>(), NimboraConstants::AuthNetworkError);
    ASSERT_EQ(registrations.count(), 1);
    EXPECT_EQ(registrations.at(0).at(0).value<AuthResults>(), NimboraConstants::AuthUserAlreadyExists);
    ASSERT_EQ(states.count(), 1);
    EXPECT_EQ(states.at(0).at(0).value<CoreInterface::CoreState>(), CoreInterface::CloudifyProgress);
    EXPECT_EQ(states.at(0).at(1).value<CoreInterface::CoreStateCallBackArguments>(), arguments);
    // Four, not three: the response of the unknown kind raises no signal but must be deleted too.
    EXPECT_TRUE(deletedBy(deleted, 4));

    // Idle, the handler waits for the next post and wakes for it.
    postCounted(new LoginTaskResponse(NimboraConstants::AuthSuccess), deleted);
    ASSERT_TRUE(logins.wait(30000));
    // Index 1, as the spy still holds the network error from the first round.
    EXPECT_EQ(logins.at(1).at(0).value<AuthResults>(), NimboraConstants::AuthSuccess);
    EXPECT_EQ(registrations.count(), 1);
    EXPECT_TRUE(deletedBy(deleted, 5));
}

}  // namespace
}  // namespace nimbora
