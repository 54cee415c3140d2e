// main() of the transfer tests: the process stores in a temporary folder, and the local service
// of TransferTestService.h stopped after the last test.
#include <gtest/gtest.h>

#include "core/session/ProcessStores.h"
#include "tests/support/stores/StoreTestSupport.h"
#include "tests/transfer/TransferTestService.h"

int main(int argc, char** argv) {
    ::testing::AddGlobalTestEnvironment(new nimbora::test::TransferServiceEnvironment);
    return nimbora::test::runTestsWithProcessStores(argc, argv, nimbora::createProcessStores);
}
