/*
 * Points the cache folder variable at a temporary folder before the process-wide stores are
 * created, and makes repeatable block ids and contents for tests. runTestsWithProcessStores
 * registers the environment, whose SetUp runs inside RUN_ALL_TESTS ahead of the first test. The
 * block helpers keep no state, so a test can call them in any order.
 */
#include "tests/support/stores/StoreTestSupport.h"

#include <cstdlib>
#include <utility>

#include "core/blockstore/CacheAccessors.h"
#include "core/blockstore/CacheManager.h"
#include "core/runtime/Analytics.h"
#include "core/runtime/Hex.h"
#include "core/runtime/Sha256.h"

namespace nimbora::test {

ProcessStoresEnvironment::ProcessStoresEnvironment(std::function<void()> createStores)
    : createStores_(createStores ? std::move(createStores) : std::function<void()>(createBlockStores)) {}

ProcessStoresEnvironment::~ProcessStoresEnvironment() = default;

void ProcessStoresEnvironment::SetUp() {
    static constexpr const char* kSharedFolderVariable = "NIMBORA_TEST_STORES_FOLDER";
    std::filesystem::path shared;
    // A value here was exported by a parent test program. The child then leaves folder_ null, so
    // it does not delete the parent's folder when it exits.
    if (const char* inherited = std::getenv(kSharedFolderVariable)) {
        shared = inherited;
    } else {
        folder_ = std::make_unique<TempDir>("nimbora-stores");
        shared = folder_->path();
        ::setenv(kSharedFolderVariable, shared.c_str(), 1);
    }
    // Must come before createStores_, so that the stores are created with the variable already
    // set.
    variable_ = std::make_unique<CacheFolderVariable>(shared);
    createStores_();
}

int runTestsWithProcessStores(int argc, char** argv, std::function<void()> createStores) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new ProcessStoresEnvironment(std::move(createStores)));
    return RUN_ALL_TESTS();
}

std::string testBlockId(int number) {
    return hexEncode(sha256Digest(std::string_view("test block " + std::to_string(number))));
}

// Byte i is (31 * i + 7 * number) % 251, so block 1 starts with 7, 38, 69.
std::string testBlockData(int number, std::size_t size) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        data[i] = static_cast<char>((i * 31 + static_cast<std::size_t>(number) * 7) % 251);
    return data;
}

void plantBlock(const std::filesystem::path& storeFolder, const std::string& id, const std::string& data) {
    // The checksum covers the data alone and is written low byte first: 0x11223344 becomes 44 33
    // 22 11.
    const std::uint32_t crc = CacheManager::blockChecksum(data);
    std::string bytes = {static_cast<char>(crc & 0xff), static_cast<char>((crc >> 8) & 0xff),
                         static_cast<char>((crc >> 16) & 0xff), static_cast<char>((crc >> 24) & 0xff)};
    // An id starting "abcd" goes to ab/cd/ under its full name.
    writeFile(storeFolder / id.substr(0, 2) / id.substr(2, 2) / id, bytes + data);
}

std::int64_t counterValue(const std::string& key) {
    const Analytics::Counters counters = SafeSingleton<Analytics>::instance()->counters();
    const auto it = counters.find(key);
    return it == counters.end() ? 0 : std::stoll(it->second);
}

}  // namespace nimbora::test
