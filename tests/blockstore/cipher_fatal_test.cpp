// The fatal path of the cipher and its replaceable hook.
#include <gtest/gtest.h>

#include <iostream>
#include <stdexcept>

#include "core/blockstore/CipherFatal.h"
#include "core/blockstore/RecordEncryption.h"

namespace nimbora {
namespace {

// A type of its own, so the catch below can't take some other runtime_error for the fatal report.
struct FatalReported : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace

TEST(CipherFatalDeathTest, DefaultWritesTheMessageStopsTheCoreAndExitsWith1) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setCoreStopHook([] { std::cerr << "core stopped" << std::endl; });
            cipherFatal("EncryptInit failed!");
        },
        testing::ExitedWithCode(1), "EncryptInit failed!\ncore stopped");
}

TEST(CipherFatalTest, ReplacedHandlerReceivesTheMessage) {
    auto previous = setCipherFatalHandler([](const std::string& message) { throw FatalReported(message); });
    // Empty, because no handler had been installed before this one.
    EXPECT_FALSE(previous);
    try {
        // The last argument turns key hashing off, so the key text is used as it is and its five
        // bytes can't serve as a 32-byte key. The throwing handler is what lets the test survive
        // the report.
        encryptString("short", "record", kRecordCompress, false);
        ADD_FAILURE() << "no fatal report";
    } catch (const FatalReported& report) {
        EXPECT_STREQ(report.what(), "Unhashed key text isn't 32 bytes");
    }
    // Puts the default back for later tests; the returned handler is the one installed above.
    EXPECT_TRUE(setCipherFatalHandler({}));
}

// Code after a fatal report relies on it not returning, so a handler that does return must still
// end the process.
TEST(CipherFatalDeathTest, AHandlerThatReturnsAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            setCipherFatalHandler([](const std::string&) {});
            cipherFatal("DecryptInit failed!");
        },
        "");
}

}  // namespace nimbora
