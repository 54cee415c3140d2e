// main() of the tree tests: the process stores in a temporary folder, the application data folder
// (where the signed-in account's record store lives) in another, and the local service of
// VfsTestService.h stopped after the last test.
#include <gtest/gtest.h>

#include "core/session/ProcessStores.h"
#include "tests/support/core/ScopedEnvironment.h"
#include "tests/support/core/TempDir.h"
#include "tests/support/stores/StoreTestSupport.h"
#include "tests/vfs/VfsTestService.h"

int main(int argc, char** argv) {
    const nimbora::test::TempDir appData("vfs-appdata");
    const nimbora::test::ScopedEnvironment environment({{"APPDATA", appData.path().native()}});
    ::testing::AddGlobalTestEnvironment(new nimbora::test::VfsTestServiceEnvironment);
    return nimbora::test::runTestsWithProcessStores(argc, argv, nimbora::createProcessStores);
}
