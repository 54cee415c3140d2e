#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "core/runtime/ClockSync.h"
#include "core/runtime/GlobalShutdownListenerRegistration.h"
#include "core/runtime/GlobalShutdownRegistry.h"
#include "core/runtime/LoginState.h"
#include "core/runtime/SafeSingleton.h"

namespace nimbora {
namespace {

class CountingListener : public GlobalShutdownListener {
  public:
    void shutdown() noexcept override { calls.fetch_add(1); }
    std::atomic<int> calls{0};
};

// Each test builds a registry of its own; the process-wide one is swept only in a child process.
TEST(GlobalShutdownRegistry, SameOwnershipIsOneEntryAndLeavingShutsDownOnce) {
    GlobalShutdownRegistry registry;
    auto listener = std::make_shared<CountingListener>();
    std::shared_ptr<GlobalShutdownListener> alias(listener, listener.get());  // same owner count

    registry.registerListener(listener);
    registry.registerListener(alias);
    registry.unregisterListener(listener);
    EXPECT_EQ(listener->calls, 1);
    registry.unregisterListener(alias);  // already gone
    EXPECT_EQ(listener->calls, 1);

    registry.shutdownAll();
    EXPECT_EQ(listener->calls, 1);
}

TEST(GlobalShutdownRegistry, SweepShutsEveryListenerDownExactlyOnce) {
    GlobalShutdownRegistry registry;
    std::vector<std::shared_ptr<CountingListener>> listeners;
    for (int i = 0; i < 5; ++i) {
        listeners.push_back(std::make_shared<CountingListener>());
        registry.registerListener(listeners.back());
    }
    EXPECT_FALSE(registry.isShuttingDown());

    registry.shutdownAll();
    EXPECT_TRUE(registry.isShuttingDown());
    registry.shutdownAll();
    for (const auto& listener : listeners) registry.unregisterListener(listener);  // after the stop: nothing

    for (const auto& listener : listeners) EXPECT_EQ(listener->calls, 1);
    for (const auto& listener : listeners)
        EXPECT_EQ(listener.use_count(), 1) << "the registry kept a reference";
}

TEST(GlobalShutdownRegistry, ListenerRegisteredAfterTheSweepIsShutDownAsItRegisters) {
    GlobalShutdownRegistry registry;
    registry.shutdownAll();
    auto listener = std::make_shared<CountingListener>();
    {
        GlobalShutdownListenerRegistration<CountingListener> registration(&registry, listener);
        EXPECT_EQ(listener->calls, 1);
        EXPECT_EQ(registration.get(), listener);
    }
    EXPECT_EQ(listener->calls, 1);  // the registration's end does nothing more
    EXPECT_EQ(listener.use_count(), 1);
}

TEST(GlobalShutdownRegistry, RegistrationEndingBeforeTheStopShutsItsListenerDown) {
    GlobalShutdownRegistry registry;
    auto listener = std::make_shared<CountingListener>();
    {
        auto registration =
            std::make_shared<GlobalShutdownListenerRegistration<CountingListener>>(&registry, listener);
        auto copy = registration;
        registration.reset();
        EXPECT_EQ(listener->calls, 0);
    }
    EXPECT_EQ(listener->calls, 1);
    registry.shutdownAll();
    EXPECT_EQ(listener->calls, 1);
}

TEST(GlobalShutdownRegistry, DummyRegistrationNeverEntersTheRegistry) {
    GlobalShutdownRegistry registry;
    auto listener = std::make_shared<CountingListener>();
    {
        DummyShutdownListenerRegistration<CountingListener> registration(&registry, listener);
        EXPECT_EQ(registration.get(), listener);
        registry.shutdownAll();
    }
    EXPECT_EQ(listener->calls, 0);
}

// A listener whose shutdown calls back into the registry: under the lock (leaving) it re-enters
// on the same thread; from the sweep it waits for another thread that uses the registry.
class ReentrantListener : public GlobalShutdownListener {
  public:
    explicit ReentrantListener(GlobalShutdownRegistry* registry) : registry_(registry) {}
    void shutdown() noexcept override {
        sawStopping = registry_->isShuttingDown();
        std::thread other([this] { registry_->registerListener(late); });
        other.join();
        calls.fetch_add(1);
    }
    std::shared_ptr<CountingListener> late = std::make_shared<CountingListener>();
    std::atomic<int> calls{0};
    std::atomic<bool> sawStopping{false};

  private:
    GlobalShutdownRegistry* registry_;
};

TEST(GlobalShutdownRegistry, SweepCallsListenersOutsideItsLock) {
    GlobalShutdownRegistry registry;
    auto listener = std::make_shared<ReentrantListener>(&registry);
    registry.registerListener(listener);
    registry.shutdownAll();  // would deadlock if the sweep held the lock while the other thread registers
    EXPECT_EQ(listener->calls, 1);
    EXPECT_TRUE(listener->sawStopping);
    EXPECT_EQ(listener->late->calls, 1) << "registered during the sweep: shut down as it registers";
}

class SelfQueryingListener : public GlobalShutdownListener {
  public:
    explicit SelfQueryingListener(GlobalShutdownRegistry* registry) : registry_(registry) {}
    void shutdown() noexcept override { stopping = registry_->isShuttingDown(); }
    bool stopping = true;

  private:
    GlobalShutdownRegistry* registry_;
};

TEST(GlobalShutdownRegistry, ListenerLeavingMayUseTheRegistryOnTheSameThread) {
    GlobalShutdownRegistry registry;
    auto listener = std::make_shared<SelfQueryingListener>(&registry);
    registry.registerListener(listener);
    registry.unregisterListener(listener);  // shutdown runs under the recursive lock
    EXPECT_FALSE(listener->stopping);
}

TEST(GlobalShutdownRegistry, ConcurrentRegistrationsAndSweepShutEachListenerDownOnce) {
    GlobalShutdownRegistry registry;
    constexpr int kThreads = 4;
    constexpr int kPerThread = 200;
    std::vector<std::shared_ptr<CountingListener>> listeners;
    for (int i = 0; i < kThreads * kPerThread; ++i) listeners.push_back(std::make_shared<CountingListener>());

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                const auto& listener = listeners[t * kPerThread + i];
                // Leaves at once: shut down on leaving, at the sweep, or on entering after it.
                GlobalShutdownListenerRegistration<CountingListener> registration(&registry, listener);
            }
        });
    }
    std::thread sweeper([&] { registry.shutdownAll(); });
    for (auto& thread : threads) thread.join();
    sweeper.join();
    for (const auto& listener : listeners) EXPECT_EQ(listener->calls, 1);
}

// The process-wide registry, swept in a child process so the other tests keep an open registry.
TEST(GlobalShutdownRegistryDeathTest, CoreStopReleasesLoginWaitersAndStaysStopped) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            auto* registry = SafeSingleton<GlobalShutdownRegistry>::instance();
            const bool openBefore = !isShuttingDown();
            auto loginState = loginStateRegistration()->get();
            std::atomic<bool> loopEnded{false};
            std::thread worker([&] {
                // A worker's wait for login: 1 s at a time until it returns true.
                while (!loginState->waitForLogin(std::chrono::seconds(1))) {
                }
                loopEnded = isShuttingDown();
            });
            // The core stop's first steps: the sweep, then the login flag, then the clock thread's flag.
            registry->shutdownAll();
            const bool waitEndsAtOnce = !loginState->waitForLogin(std::chrono::hours(1));
            loginState->setLoggedIn();
            stopClockSync();
            worker.join();
            auto late = std::make_shared<CountingListener>();
            registry->registerListener(late);
            const bool ok = openBefore && isShuttingDown() && waitEndsAtOnce && loopEnded &&
                            late->calls == 1 && clockSyncStopRequested &&
                            loginStateRegistration()->get() == loginState;
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace nimbora
