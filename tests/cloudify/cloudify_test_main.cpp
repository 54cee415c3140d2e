// main() of the cloudify engine's and the core facade's tests: temporary folders outside the
// system folders the ignored-path filter leaves out, the process stores in one of them, the
// application data folder (the signed-in account's record store) in another, and the engine's
// workers ended and the local service stopped after the last test.
#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>

#include "core/session/ProcessStores.h"
#include "tests/cloudify/EngineTestSupport.h"
#include "tests/support/core/ScopedEnvironment.h"
#include "tests/support/core/TempDir.h"
#include "tests/support/stores/StoreTestSupport.h"
#include "tests/vfs/VfsTestService.h"

namespace {

class EngineEnvironment : public ::testing::Environment {
  public:
    // Workers may still be uploading: they end before the service stops and before the process's
    // statics go.
    void TearDown() override {
        nimbora::test::stopEngineWorkers();
        nimbora::test::VfsTestService::stop();
    }
};

}  // namespace

int main(int argc, char** argv) {
    const std::filesystem::path base = nimbora::test::cloudifyTestBase();
    const nimbora::test::ScopedEnvironment temporary({{"TMPDIR", base.native()}});
    int result = 0;
    {
        // One level below the temporary folder: the whole parent of the application data folder
        // is left out of cloudify, and the tests' trees lie beside it.
        const nimbora::test::TempDir appDataParent("engine-appdata");
        const std::filesystem::path appData = appDataParent / "Roaming";
        std::filesystem::create_directories(appData);
        const nimbora::test::ScopedEnvironment environment({{"APPDATA", appData.native()}});
        ::testing::AddGlobalTestEnvironment(new EngineEnvironment);
        result = nimbora::test::runTestsWithProcessStores(argc, argv, nimbora::createProcessStores);
    }
    std::error_code ignored;
    std::filesystem::remove(base, ignored);  // only when the tests left it empty
    return result;
}
