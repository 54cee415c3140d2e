// Test set-up for the block stores and the configuration store (header only; include it from tests
// that link nimbora_blockstore and nimbora_session).
//
// The process-wide stores ("cache", "ccache", "outgoing", "config") live in one temporary cache
// folder for the whole test program and are created before the first test, so they never land in
// the user's folders. A test of its own store uses StoreFolderTest, whose cache folder is fresh.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/blockstore/CacheAccessors.h"
#include "core/blockstore/CacheManager.h"
#include "core/runtime/GlobalShutdownRegistry.h"
#include "core/runtime/Hex.h"
#include "core/runtime/SafeSingleton.h"
#include "core/runtime/Sha256.h"
#include "core/session/Analytics.h"
#include "core/session/ConfigStore.h"
#include "tests/support/ProcessStores.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TempDir.h"

namespace nimbora::test {

// Points the cache folder variable at `folder` while it lives, then restores the earlier value.
class CacheFolderVariable : public ScopedEnvironment {
  public:
    explicit CacheFolderVariable(const std::filesystem::path& folder)
        : ScopedEnvironment({{kCacheFolderVariable, folder.string()}}) {}
};

class ProcessStoresEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        // A death test's child process shares its parent's folder, which the parent removes.
        static constexpr const char* kSharedFolderVariable = "NIMBORA_TEST_STORES_FOLDER";
        std::filesystem::path shared;
        if (const char* inherited = std::getenv(kSharedFolderVariable)) {
            shared = inherited;
        } else {
            folder_ = std::make_unique<TempDir>("nimbora-stores");
            shared = folder_->path();
            ::setenv(kSharedFolderVariable, shared.c_str(), 1);
        }
        variable_ = std::make_unique<CacheFolderVariable>(shared);
        createProcessStores();
    }

  private:
    // Kept to the end of the process: the stores never go away.
    std::unique_ptr<TempDir> folder_;  // null in a death test's child
    std::unique_ptr<CacheFolderVariable> variable_;
};

inline const bool kProcessStoresEnvironmentAdded =
    (::testing::AddGlobalTestEnvironment(new ProcessStoresEnvironment), true);

// A distinct valid block identifier per number, spread over the fan-out folders.
inline std::string testBlockId(int number) {
    return hexEncode(sha256Digest(std::string_view("test block " + std::to_string(number))));
}

// `size` bytes that differ from block to block.
inline std::string testBlockData(int number, std::size_t size) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        data[i] = static_cast<char>((i * 31 + static_cast<std::size_t>(number) * 7) % 251);
    return data;
}

// Writes a block file as a store would (checksum, then data), without a store and without syncing.
inline void plantBlock(const std::filesystem::path& storeFolder, const std::string& id,
                       const std::string& data) {
    const std::uint32_t crc = CacheManager::blockChecksum(data);
    std::string bytes = {static_cast<char>(crc & 0xff), static_cast<char>((crc >> 8) & 0xff),
                         static_cast<char>((crc >> 16) & 0xff), static_cast<char>((crc >> 24) & 0xff)};
    writeFile(storeFolder / id.substr(0, 2) / id.substr(2, 2) / id, bytes + data);
}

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

// The current value of an analytics counter (0 when absent).
inline std::int64_t counterValue(const std::string& key) {
    const Analytics::Counters counters = SafeSingleton<Analytics>::instance()->counters();
    const auto it = counters.find(key);
    return it == counters.end() ? 0 : std::stoll(it->second);
}

// A fresh cache folder for the stores a test constructs itself. The process-wide limit is lifted
// again after the test.
class StoreFolderTest : public ::testing::Test {
  protected:
    StoreFolderTest() = default;
    ~StoreFolderTest() override { SafeSingleton<ConfigStore>::instance()->setCacheSize(0); }

    ConfigStore& config() { return *SafeSingleton<ConfigStore>::instance(); }
    std::filesystem::path storeFolder(const std::string& name) const {
        return folder_ / "Data" / "bks" / name;
    }

    TempDir folder_{"nimbora-store"};
    CacheFolderVariable variable_{folder_.path()};
};

}  // namespace nimbora::test
