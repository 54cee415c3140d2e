/*
 * Checks that SafeSingleton builds one object per type, also under a race, after a throwing
 * constructor and when one constructor asks for another singleton. A singleton outlives the test
 * that first uses it, so each test has types of its own.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/runtime/SafeSingleton.h"

namespace nimbora {
namespace {

std::atomic<int> racedConstructions{0};

class Raced : public SafeSingleton<Raced> {
    // Lets the template call the private constructor.
    friend class SafeSingleton<Raced>;
    Raced() { racedConstructions.fetch_add(1); }
};

TEST(SafeSingleton, ThreadsRacingForTheFirstUseGetOneObjectBuiltOnce) {
    constexpr int kThreads = 8;
    std::latch ready(kThreads);
    std::vector<Raced*> seen(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            // Holds each thread until all eight have arrived, so the first calls to instance()
            // overlap as closely as possible.
            ready.arrive_and_wait();
            // Each thread writes its own element, and the joins come before the reads, so no lock
            // is needed.
            seen[i] = Raced::instance();
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(racedConstructions, 1);
    for (Raced* object : seen) EXPECT_EQ(object, seen[0]);
    EXPECT_NE(seen[0], nullptr);
}

std::atomic<int> flakyAttempts{0};

struct Flaky {
    Flaky() {
        // fetch_add returns the old value: 0 throws on the first attempt, 1 lets the second
        // succeed. A third instance() call constructs nothing, so the counter stays at 2.
        if (flakyAttempts.fetch_add(1) == 0) throw std::runtime_error("first construction fails");
    }
};

TEST(SafeSingleton, FailedConstructionPublishesNothingAndTheNextCallRetries) {
    EXPECT_THROW(SafeSingleton<Flaky>::instance(), std::runtime_error);
    Flaky* object = SafeSingleton<Flaky>::instance();
    EXPECT_NE(object, nullptr);
    EXPECT_EQ(SafeSingleton<Flaky>::instance(), object);
    EXPECT_EQ(flakyAttempts, 2);
}

// A constructor that reaches another singleton for the first time, as a block store's first use
// reaches the configuration store, while the shared creation lock is held.
struct Inner {};
struct Outer {
    Outer() : inner(SafeSingleton<Inner>::instance()) {}
    Inner* inner;
};

TEST(SafeSingleton, ConstructorMayCreateAnotherSingletonUnderTheSharedLock) {
    Outer* outer = SafeSingleton<Outer>::instance();
    EXPECT_EQ(outer->inner, SafeSingleton<Inner>::instance());
}

}  // namespace
}  // namespace nimbora
