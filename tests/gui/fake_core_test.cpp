// The fake core the GUI's tests stand on: its record of calls, its scripted answers, its held
// calls, its signals from other threads and its sample folders.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>
#include <QThreadPool>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "tests/gui/support/FakeCore.h"

namespace nimbora::test {
namespace {

// Unscripted calls have fixed answers, here false for mount and true for unmount. A queued answer
// serves a single call, so the three mounts give false, true, false.
TEST(FakeCoreTest, RecordsCallsInOrderAndAnswersScriptedValuesBeforeTheNoCoreOnes) {
    FakeCore core;
    EXPECT_FALSE(core.mount("u1"));
    core.queueAnswer("mount", true);
    core.setAnswer("signIn", QVariant::fromValue(NimboraConstants::AuthSuccess));
    EXPECT_TRUE(core.mount("u1"));
    EXPECT_FALSE(core.mount("u1"));  // the queued answer was for one call
    core.cloudifying(FakeCore::kNonAsciiName, "-cloudify");
    EXPECT_EQ(core.signIn({"a@b.c", "hash", ""}), NimboraConstants::AuthSuccess);
    core.setAnswer("signIn", 6);  // a plain number is taken as the result too
    // The plain 6 has to come out as AuthFailure, which ties this test to the number behind that
    // enumerator.
    EXPECT_EQ(core.signIn({"a@b.c", "hash", ""}), NimboraConstants::AuthFailure);
    EXPECT_EQ(core.unmount("u1", true), true);

    // The text form writes a flag as true and an empty argument as nothing, which leaves the comma
    // and space before the closing bracket of signIn.
    EXPECT_EQ(core.callTexts(),
              QStringList({"mount(u1)", "mount(u1)", "mount(u1)", "cloudifying(Ünïcödé 日本 ✓, -cloudify)",
                           "signIn(a@b.c, hash, )", "signIn(a@b.c, hash, )", "unmount(u1, true)"}));
    // Index 3 comes after the three mounts; the name beyond ASCII has to survive in the record
    // itself, not just in its text.
    EXPECT_EQ(core.calls()[3], (FakeCore::Call{"cloudifying", {FakeCore::kNonAsciiName, "-cloudify"}}));
    EXPECT_EQ(core.callCount("mount"), 3);
}

TEST(FakeCoreTest, TheUserRecordKeepsWhatIsStoredAndAShareLinkRequestSignalsLikeTheRealOne) {
    FakeCore core;
    EXPECT_FALSE(core.login());
    core.setLoginInfo({"zoë@example.com", "hash", "twitter"});
    EXPECT_TRUE(core.login());
    EXPECT_EQ(core.getEmail(), "zoë@example.com");
    EXPECT_TRUE(core.isSocialUser());
    // Ends the login but keeps the address, so getEmail() still answers afterwards.
    core.resetUser(true);
    EXPECT_FALSE(core.login());
    EXPECT_EQ(core.getEmail(), "zoë@example.com");

    QStringList seen;
    // Without a receiver object the lambda runs directly in the emitting thread. The signals come
    // from this thread's own calls, so seen is filled in order, with no event loop.
    QObject::connect(&core, &CoreApi::shareLinkInitiated, [&] { seen << "initiated"; });
    QObject::connect(&core, &CoreApi::shareLinkSignal,
                     [&](const QString& path, const QString& link) { seen << path + " " + link; });
    core.setAnswer("getSendThisReqLink2", "https://x/s/1");
    EXPECT_EQ(core.getSendThisReqLink2("u1", "/home/u/Shared"), "https://x/s/1");
    // No answer is scripted for this method, so the link is empty, yet both signals still come.
    // That is why the last entry ends in a space.
    EXPECT_EQ(core.getSendThisReqLink1("/home/u/a.txt"), "");
    EXPECT_EQ(seen,
              QStringList({"initiated", "/home/u/Shared https://x/s/1", "initiated", "/home/u/a.txt "}));
}

TEST(FakeCoreTest, HeldCallsBlockTheirPoolThreadsUntilReleased) {
    FakeCore core;
    ASSERT_TRUE(core.initialize());  // the global pool at 5 threads, as the real start leaves it
    QThreadPool& pool = *QThreadPool::globalInstance();
    core.hold("cloudifying");
    for (int i = 0; i < 7; ++i) {
        // The index is copied because the loop moves on before the task runs. The core is taken by
        // reference, so the pool has to be done before it goes out of scope.
        pool.start([&core, i] { core.cloudifying(QString("/f%1").arg(i), "-cloudify"); });
    }
    // With all five threads blocked no sixth call can begin, so the count below is exact. It also
    // shows that a call is recorded before it is held.
    ASSERT_TRUE(core.waitUntilHeld("cloudifying", 5));
    EXPECT_EQ(core.callCount("cloudifying"), 5);  // two wait for a thread

    core.release("cloudifying");
    ASSERT_TRUE(core.waitForCalls("cloudifying", 7));
    // The seventh call is recorded before it returns, so waiting for the record alone could leave
    // a thread still inside the core.
    EXPECT_TRUE(pool.waitForDone(30000));
    EXPECT_EQ(core.heldCount("cloudifying"), 0);
}

TEST(FakeCoreTest, ADestroyedFakeLetsItsHeldCallsGo) {
    auto core = std::make_unique<FakeCore>();
    core->hold("shutdown");
    bool answered = false;
    std::thread caller([&] { answered = core->shutdown(false); });
    ASSERT_TRUE(core->waitUntilHeld("shutdown", 1));
    // Destruction has to wake the held call, or the join below would never end. The join also
    // makes it right to read answered here, as the other thread wrote it.
    core.reset();
    caller.join();
    EXPECT_TRUE(answered);
}

TEST(FakeCoreTest, ASignalFromAnotherThreadReachesTheGuiThreadQueued) {
    FakeCore core;
    QObject receiver;
    QThread* arrivedOn = nullptr;
    NimboraConstants::AuthResults result = NimboraConstants::AuthUnknownError;
    // The receiver lives on this thread, so Qt's automatic connection queues the call when the
    // signal is emitted on another one.
    QObject::connect(&core, &CoreApi::loginStatus, &receiver, [&](NimboraConstants::AuthResults r) {
        arrivedOn = QThread::currentThread();
        result = r;
    });
    core.emitFromOtherThread([](FakeCore& c) { emit c.loginStatus(NimboraConstants::AuthSuccess); });
    EXPECT_EQ(arrivedOn, nullptr);  // queued, not run on the emitting thread
    QCoreApplication::processEvents();
    EXPECT_EQ(arrivedOn, QThread::currentThread());
    EXPECT_EQ(result, NimboraConstants::AuthSuccess);
}

TEST(FakeCoreTest, SampleFoldersHoldEveryStateTheGuiTypesAndAnotherAccountsFolder) {
    FakeCore core;
    core.useSampleAccount();
    const CoreApi::MountedFileSystems folders = core.getMountedFileSystems();
    // Sets, so it does not matter how many folders share a state or a type, but a missing or an
    // unexpected value fails the comparison.
    std::set<int> states;
    std::set<int> types;
    int others = 0;
    for (const CoreApi::MountedFS& folder : folders) {
        states.insert(folder.state);
        types.insert(folder.folderType);
        others += folder.ownerUUID != core.getAccountId() ? 1 : 0;
    }
    EXPECT_EQ(states, (std::set<int>{0, 1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(types, (std::set<int>{0, 4, 5}));
    EXPECT_EQ(others, 1);
    // value() gives a default record for an unknown uuid, so a missing folder shows up as a wrong
    // description.
    EXPECT_EQ(folders.value(FakeCore::sampleUuid(1)).description, "Ünïcödé 日本 ✓");
    EXPECT_EQ(core.getCurrentUser(), FakeCore::kMachineId);
}

}  // namespace
}  // namespace nimbora::test
