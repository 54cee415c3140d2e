// main() of the bridge's tests: the QCoreApplication that queued signals and QSignalSpy need, and
// the home, cache and application data folders in a temporary folder of the run, so that a core the
// tests start touches nothing of the user's.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include "gui/bridge/CoreInterface.h"
#include "tests/support/core/QtThreadSanitizer.h"
#include "tests/support/core/ScopedEnvironment.h"
#include "tests/support/core/TempDir.h"
#include "tests/support/drive/DriveTestSupport.h"

// Under ThreadSanitizer: Qt's hand-overs (tests/support/core/QtThreadSanitizer.h).
extern "C" const char* __tsan_default_suppressions() {
    return NIMBORA_QT_TSAN_SUPPRESSIONS;
}

namespace {

// After the last test a core the tests started stops before the test service and the process's
// statics go; without a core both steps do nothing.
class CoreStopEnvironment : public ::testing::Environment {
  public:
    void TearDown() override {
        nimbora::CoreInterface::instance()->shutdown(true);
        nimbora::test::stopDriveTestService();
    }
};

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new CoreStopEnvironment);
    const nimbora::test::TempDir folders("bridge-tests");
    const nimbora::test::ScopedEnvironment environment({
        {"NIMBORAHOMEDIR", (folders / "home").string()},
        {"NIMBORACACHEDIR", (folders / "cache").string()},
        {"APPDATA", (folders / "appdata").string()},
    });
    const QCoreApplication application(argc, argv);
    return RUN_ALL_TESTS();
}
