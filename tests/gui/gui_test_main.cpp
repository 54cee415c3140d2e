// main() of the shell's tests: an offscreen QApplication, and the home, configuration, cache,
// runtime and application data folders in a temporary folder of the run, with the settings store
// there too, so that nothing of the user's is read or written.
#include <gtest/gtest.h>

#include <QApplication>

#include "tests/gui/support/GuiTestFolders.h"
#include "tests/support/core/QtThreadSanitizer.h"
#include "tests/support/core/ScopedEnvironment.h"

// Under ThreadSanitizer: Qt's hand-overs (tests/support/core/QtThreadSanitizer.h), among them
// those of Qt Network's HTTP thread to the thread of a QNetworkAccessManager, what Qt Gui does on
// its own image conversion threads when a window paints a large picture, what GLib and libsecret,
// also uninstrumented, do on their own threads when the keyring is reached, and what OpenSSL does
// for Qt Network's HTTP thread (through Qt's TLS plugin); and Qt's end of a thread, which still
// reads the search popup's thread object (its meta-object) when QThread::wait() has returned and
// the object is deleted.
extern "C" const char* __tsan_default_suppressions() {
    return NIMBORA_QT_TSAN_SUPPRESSIONS
        "called_from_lib:libQt6Gui.so.6\n"
        "called_from_lib:libQt6Network.so.6\n"
        "called_from_lib:libglib-2.0.so.0\n"
        "called_from_lib:libgio-2.0.so.0\n"
        "called_from_lib:libgobject-2.0.so.0\n"
        "mutex:libgobject-2.0.so.0\n"
        "called_from_lib:libsecret-1.so.0\n"
        "called_from_lib:libcrypto.so.3\n"
        "called_from_lib:libssl.so.3\n"
        "called_from_lib:libqopensslbackend.so\n"
        "race:nimbora::RxUISearchThread::metaObject\n";
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const nimbora::test::ScopedEnvironment offscreen(
        std::map<std::string, std::string>{{"QT_QPA_PLATFORM", "offscreen"}});
    const nimbora::test::GuiTestFolders folders("gui-tests",
                                                nimbora::test::GuiTestFolders::RuntimeFolder::Unset);
    QApplication application(argc, argv);
    return RUN_ALL_TESTS();
}
