// The stand-in account window: the demo sign-in on a thread of its own, its outcome as signals on
// the GUI thread.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSignalSpy>
#include <memory>
#include <string>
#include <vector>

#include "gui/shell/DemoLoginWindow.h"
#include "tests/support/core/TempDir.h"
#include "tests/support/core/ThreadTestHelpers.h"

namespace {

// Answers the account calls as told and records them.
class ScriptedDemoCalls : public nimbora::DemoAccountCalls {
  public:
    // The register code defaults to 0, so a test of the sign-in gets past registration without
    // naming it.
    explicit ScriptedDemoCalls(int signInCode, int registerCode = 0)
        : signInCode_(signInCode), registerCode_(registerCode) {}
    int registerUser(const nimbora::DemoAccount&) override {
        calls.push_back("register");
        return registerCode_;
    }
    std::string hashPassword(const std::string&, const std::string&) override {
        calls.push_back("hash");
        return "hash";
    }
    int signIn(const std::string&, const std::string& hash) override {
        // The hash goes into the record, so "signIn hash" proves that the value returned by
        // hashPassword is the one handed to signIn.
        calls.push_back("signIn " + hash);
        return signInCode_;
    }
    std::vector<std::string> calls;  // read after the sign-in has ended

  private:
    int signInCode_;
    int registerCode_;
};

TEST(DemoLoginWindowTest, SignsInWithTheDemoAccountAndTellsTheOutcome) {
    struct Row {
        int signInCode;
        bool loggedIn;
    };
    // Only code 0 counts as logged in; two different non-zero codes must both end as a failed
    // login.
    for (const Row row : {Row{0, true}, Row{4, false}, Row{5, false}}) {
        SCOPED_TRACE(row.signInCode);
        const nimbora::test::TempDir folder("demo-login");
        auto calls = std::make_unique<ScriptedDemoCalls>(row.signInCode);
        // The window takes ownership in the move below, so this reference is the only way left to
        // the record; it stays valid only while the window lives.
        ScriptedDemoCalls& seen = *calls;
        nimbora::DemoLoginWindow window(std::move(calls), folder / "demo-account");
        QSignalSpy status(&window, &nimbora::LoginWindow::loginStatus);
        QSignalSpy attempt(&window, &nimbora::LoginWindow::loginAttemptSignal);

        EXPECT_TRUE(window.tryAutoLogin());
        // Nothing else runs the GUI thread's event loop here, so the wait has to process events
        // itself for the outcome of the sign-in thread to arrive.
        ASSERT_TRUE(nimbora::test::waitUntil([&] {
            QCoreApplication::processEvents();
            return status.count() == 1;
        }));
        EXPECT_EQ(status.at(0).at(0).toBool(), row.loggedIn);
        // Asserted, not merely expected, because the next line indexes the first signal.
        ASSERT_EQ(attempt.count(), 1);
        // The attempt signal carries false in every row, a successful login included, so it says
        // nothing about the outcome.
        EXPECT_FALSE(attempt.at(0).at(0).toBool());
        EXPECT_EQ(seen.calls, (std::vector<std::string>{"register", "hash", "signIn hash"}));
        // A problem text exists exactly when the login failed: empty for code 0, filled for 4 and
        // 5.
        EXPECT_EQ(window.problem().isEmpty(), row.loggedIn);
    }
}

// A registration that fails says why; a code is named only where the call gave one (-1: none).
TEST(DemoLoginWindowTest, AFailedRegistrationNamesItsCodeOnlyWhenThereIsOne) {
    const struct {
        int registerCode;
        const char* problem;
    } rows[] = {
        {-1,
         "The demo account could not be registered: the service could not be reached or refused the "
         "registration"},
        {4,
         "The demo account could not be registered: the service could not be reached or refused the "
         "registration (code 4)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.registerCode);
        const nimbora::test::TempDir folder("demo-login");
        // Sign-in is scripted to succeed with 0, so a false status can come only from the
        // registration.
        nimbora::DemoLoginWindow window(std::make_unique<ScriptedDemoCalls>(0, row.registerCode),
                                        folder / "demo-account");
        QSignalSpy status(&window, &nimbora::LoginWindow::loginStatus);
        EXPECT_TRUE(window.tryAutoLogin());
        ASSERT_TRUE(nimbora::test::waitUntil([&] {
            QCoreApplication::processEvents();
            return status.count() == 1;
        }));
        EXPECT_FALSE(status.at(0).at(0).toBool());
        EXPECT_EQ(window.problem().toStdString(), row.problem);
    }
}

}  // namespace
