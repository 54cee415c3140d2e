// main() of the shell's tests: an offscreen QApplication, and the home, configuration, cache,
// runtime and application data folders in a temporary folder of the run, with the settings store
// there too, so that nothing of the user's is read or written.
#include <gtest/gtest.h>

#include <QApplication>
#include <QSettings>

#include "tests/support/core/QtThreadSanitizer.h"
#include "tests/support/core/ScopedEnvironment.h"
#include "tests/support/core/TempDir.h"

// Under ThreadSanitizer: Qt's hand-overs (tests/support/core/QtThreadSanitizer.h), and what GLib
// and libsecret, also uninstrumented, do on their own threads when the keyring is reached.
extern "C" const char* __tsan_default_suppressions() {
    return NIMBORA_QT_TSAN_SUPPRESSIONS
        "called_from_lib:libglib-2.0.so.0\n"
        "called_from_lib:libgio-2.0.so.0\n"
        "called_from_lib:libgobject-2.0.so.0\n"
        "mutex:libgobject-2.0.so.0\n"
        "called_from_lib:libsecret-1.so.0\n";
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const nimbora::test::TempDir folders("gui-tests");
    const nimbora::test::ScopedEnvironment environment(
        {
            {"QT_QPA_PLATFORM", "offscreen"},
            {"HOME", (folders / "home").string()},
            {"XDG_CONFIG_HOME", (folders / "config").string()},
            {"XDG_CACHE_HOME", (folders / "cache").string()},
            {"NIMBORAHOMEDIR", (folders / "home").string()},
            {"NIMBORACACHEDIR", (folders / "cache").string()},
            {"APPDATA", (folders / "appdata").string()},
        },
        {"XDG_RUNTIME_DIR", "XDG_DATA_HOME"});
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                       QString::fromStdString((folders / "settings").string()));
    QApplication application(argc, argv);
    return RUN_ALL_TESTS();
}
