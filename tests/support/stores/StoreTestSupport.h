// Test set-up for the block stores: the process-wide stores in a temporary cache folder, a fresh
// cache folder per test for stores a test constructs itself, and block helpers.
//
// The process-wide stores ("cache", "ccache", "outgoing") live in one temporary cache folder for the
// whole test program; ProcessStoresEnvironment creates them before the first test, so they never
// land in the user's folders. Test programs that link nimbora_testsupport_stores_main have it
// registered by their main(); a test of its own store uses StoreFolderTest.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/blockstore/CacheUsage.h"
#include "core/blockstore/LocalTime.h"
#include "tests/support/core/ScopedEnvironment.h"
#include "tests/support/core/TempDir.h"

namespace nimbora::test {

// The variable that names the block stores' base folder.
inline constexpr const char* kCacheFolderVariable = "NIMBORACACHEDIR";

// Points the cache folder variable at `folder` while it lives, then restores the earlier value.
class CacheFolderVariable : public ScopedEnvironment {
  public:
    explicit CacheFolderVariable(const std::filesystem::path& folder)
        : ScopedEnvironment({{kCacheFolderVariable, folder.string()}}) {}
};

// Points the cache folder at a temporary folder kept to the end of the program, then calls
// `createStores` (createBlockStores by default). A death test's child process shares its parent's
// folder, which the parent removes.
class ProcessStoresEnvironment : public ::testing::Environment {
  public:
    explicit ProcessStoresEnvironment(std::function<void()> createStores = {});
    ~ProcessStoresEnvironment() override;
    void SetUp() override;

  private:
    std::function<void()> createStores_;
    // Kept to the end of the process: the stores never go away.
    std::unique_ptr<TempDir> folder_;  // null in a death test's child
    std::unique_ptr<CacheFolderVariable> variable_;
};

// Runs the program's tests with a ProcessStoresEnvironment that calls `createStores`.
int runTestsWithProcessStores(int argc, char** argv, std::function<void()> createStores = {});

// A distinct valid block identifier per number, spread over the fan-out folders.
std::string testBlockId(int number);

// `size` bytes that differ from block to block.
std::string testBlockData(int number, std::size_t size);

// Writes a block file as a store would (checksum, then data), without a store and without syncing.
void plantBlock(const std::filesystem::path& storeFolder, const std::string& id, const std::string& data);

// A local clock that moves only when told; safe to read from the stores' maintenance threads.
class FakeClock {
  public:
    explicit FakeClock(LocalTime start) : seconds_(start.time_since_epoch().count()) {}
    LocalTime now() const { return LocalTime(std::chrono::seconds(seconds_.load())); }
    void advance(std::chrono::seconds by) { seconds_ += by.count(); }
    LocalClock clock() const {
        return [this] { return now(); };
    }

  private:
    std::atomic<std::int64_t> seconds_;
};

// The current value of a usage counter (0 when absent).
std::int64_t counterValue(const std::string& key);

// A fresh cache folder for the stores a test constructs itself. The process-wide limit is lifted
// again after the test.
class StoreFolderTest : public ::testing::Test {
  protected:
    StoreFolderTest() = default;
    ~StoreFolderTest() override { cacheUsage().setCacheSize(0); }

    CacheUsage& cacheUsage() { return *SafeSingleton<CacheUsage>::instance(); }
    std::filesystem::path storeFolder(const std::string& name) const {
        return folder_ / "Data" / "bks" / name;
    }

    TempDir folder_{"nimbora-store"};
    CacheFolderVariable variable_{folder_.path()};
};

}  // namespace nimbora::test
