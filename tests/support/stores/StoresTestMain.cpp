// main() of test programs that use the process-wide block stores.
#include "tests/support/stores/StoreTestSupport.h"

int main(int argc, char** argv) {
    return nimbora::test::runTestsWithProcessStores(argc, argv);
}
