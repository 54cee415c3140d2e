// main() of the bridge's tests: the QCoreApplication that queued signals and QSignalSpy need, and
// the home, cache and application data folders in a temporary folder of the run, so that a core the
// tests start touches nothing of the user's.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include "tests/support/core/ScopedEnvironment.h"
#include "tests/support/core/TempDir.h"

// Under ThreadSanitizer: the Qt library is not instrumented, so the last release of a Qt container
// shared between threads happens inside it, where the sanitizer sees the free but not the atomic
// reference count before it. Interceptions called from the library are not checked; every access of
// ours still is.
extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libQt6Core.so.6\n";
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const nimbora::test::TempDir folders("bridge-tests");
    const nimbora::test::ScopedEnvironment environment({
        {"NIMBORAHOMEDIR", (folders / "home").string()},
        {"NIMBORACACHEDIR", (folders / "cache").string()},
        {"APPDATA", (folders / "appdata").string()},
    });
    const QCoreApplication application(argc, argv);
    return RUN_ALL_TESTS();
}
