// main() of the drive's tests: the process stores in a temporary folder, the application data
// folder (the signed-in account's record store) in another, the home folder (and with it the product
// folder a drive may move into) in a third, the drive's hooks installed, and the
// core shut down and the local service stopped after the last test.
#include <gtest/gtest.h>

#include "core/drive/DriveMount.h"
#include "core/session/ProcessStores.h"
#include "tests/support/core/ScopedEnvironment.h"
#include "tests/support/core/TempDir.h"
#include "tests/support/drive/DriveTestSupport.h"
#include "tests/support/stores/StoreTestSupport.h"

namespace {
class ServiceEnvironment : public ::testing::Environment {
  public:
    // The transfer workers may still be uploading: they end before the service stops and before
    // the process's statics go.
    void TearDown() override {
        nimbora::test::stopTransferWorkers();
        nimbora::test::stopDriveTestService();
    }
};
}  // namespace

int main(int argc, char** argv) {
    const nimbora::test::TempDir appData("drive-appdata");
    const nimbora::test::TempDir home("drive-user-home");
    const nimbora::test::ScopedEnvironment environment(
        {{"APPDATA", appData.path().native()}, {"HOME", home.path().native()}});
    nimbora::drive::installDriveHooks();
    ::testing::AddGlobalTestEnvironment(new ServiceEnvironment);
    return nimbora::test::runTestsWithProcessStores(argc, argv, nimbora::createProcessStores);
}
