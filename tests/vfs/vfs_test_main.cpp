// main() of the tree tests: the process stores in a temporary folder, and the local service of
// VfsTestService.h stopped after the last test.
#include <gtest/gtest.h>

#include "core/session/ProcessStores.h"
#include "tests/support/stores/StoreTestSupport.h"
#include "tests/vfs/VfsTestService.h"

int main(int argc, char** argv) {
    ::testing::AddGlobalTestEnvironment(new nimbora::test::VfsTestServiceEnvironment);
    return nimbora::test::runTestsWithProcessStores(argc, argv, nimbora::createProcessStores);
}
