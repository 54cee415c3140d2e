// main() of the session tests: the process stores, the configuration store among them, in a
// temporary folder.
#include "core/session/ProcessStores.h"
#include "tests/support/stores/StoreTestSupport.h"

int main(int argc, char** argv) {
    return nimbora::test::runTestsWithProcessStores(argc, argv, nimbora::createProcessStores);
}
