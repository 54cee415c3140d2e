// Core messages, posted from core threads, turned into CoreInterface's signals.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime/FilesystemInfo.h"
#include "gui/bridge/CoreInterface.h"
#include "tests/bridge/BridgeTestSupport.h"

namespace nimbora {
namespace {

// Posts one message the way a core thread does: on a thread of its own, through the state callback.
void postFromCoreThread(int message, const std::map<std::string, std::string>& arguments) {
    // The lambda borrows both parameters by reference, which is valid only because the join below
    // keeps this function from returning before the thread has finished with them.
    std::thread poster([&] { coreStateCallBack(message, arguments); });
    poster.join();
}

// Each row posts one core state with its arguments and lists the signal lines it must produce, in
// order. The first two rows look swapped but are meant: state 0 must report 1 and state 1 must
// report 0. An empty list means that the state must raise none of the recorded signals, as with 8,
// 13 or the unknown 100.
TEST(CoreStatesTest, EachStateBecomesItsSignal) {
    const std::map<std::string, std::string> folder = {{"uuid", "u1"}, {"sentBytes", "7"}};
    const struct {
        // A plain int, so that the table can also hold numbers such as 100 and -1 that should be
        // ignored.
        int state;
        std::map<std::string, std::string> arguments;
        QStringList seen;
    } cases[] = {
        {0, {}, {"synchStatusChanged 1"}},
        {1, {}, {"synchStatusChanged 0"}},
        {2, folder, {"cloudifyStateChange 2 sentBytes=7,uuid=u1"}},
        {3, folder, {"cloudifyStateChange 3 sentBytes=7,uuid=u1"}},
        {4, folder, {"cloudifyStateChange 4 sentBytes=7,uuid=u1"}},
        {5, folder, {"cloudifyStateChange 5 sentBytes=7,uuid=u1"}},
        {6, folder, {"cloudifyStateChange 6 sentBytes=7,uuid=u1"}},
        {7, {{"uuid", "u1"}}, {"cloudifyStateChange 7 uuid=u1"}},
        {8, folder, {}},
        {9, folder, {}},
        {10, {{"uuid", "u1"}}, {"mountStateChange 10 u1"}},
        {11, {{"uuid", "u1"}}, {"mountStateChange 11 u1"}},
        // The reason follows on a signal of its own; the other keys stay behind.
        {12,
         {{"uuid", "u1"}, {"message", "Number of available mount points exceeded"}, {"fsname", "F"}},
         {"mountStateChange 12 u1", "mountFailed u1 Number of available mount points exceeded"}},
        {12, {}, {"mountStateChange 12 ", "mountFailed  "}},
        {13, folder, {}},
        {18, folder, {}},
        {19, {}, {"connectionQualityChanged 0"}},
        {21, {}, {"connectionQualityChanged 2"}},
        {23, {}, {"connectionQualityChanged 4"}},
        {24, folder, {}},
        {25,
         {{"uuid", "u1"}, {"mountPoint", "/home/u/Nimbora/Caf\xc3\xa9"}},
         {"mountPointChanged u1 /home/u/Nimbora/Café"}},
        {25, {{"uuid", "u1"}}, {"mountPointChanged u1 "}},
        {26, folder, {}},
        {100, folder, {}},
        {-1, folder, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("state " + std::to_string(c.state));
        // A new recorder for each row keeps the lines of one state from being counted for the
        // next.
        test::StateSignals seen;
        postFromCoreThread(c.state, c.arguments);
        // Waiting for the expected count cannot reveal a signal too many, and a row with an empty
        // list expects zero. The settling step and the full comparison after it cover those cases.
        ASSERT_TRUE(seen.waitForCount(c.seen.size()));
        seen.settle();
        EXPECT_EQ(seen.lines().join(" | ").toStdString(), c.seen.join(" | ").toStdString());
    }
}

TEST(CoreStatesTest, TheFolderListComesInUuidOrderAsGuiRecordsWithTheMountedPathShown) {
    // Mounted here elsewhere than configured: the mounted path shows.
    FilesystemInfo b = newFilesystemInfo();
    // This folder goes into the map before "a", so the order of insertion differs from the uuid
    // order the test expects.
    b.uuid = "b";
    b.description = "Caf\xc3\xa9 \xe2\x9c\x93";
    b.mountPoint = "/home/u/Nimbora/Caf\xc3\xa9";
    // These escapes are the UTF-8 bytes of the path that shownB spells out below, so the test also
    // covers the conversion from the core's byte strings to Qt text.
    b.mountedPath = "/home/u/\xe6\x97\xa5\xe6\x9c\xac";
    b.localPath = "/home/u/M\xc3\xbcsic";
    b.ownerUUID = "owner";
    b.originUUID = "origin";
    b.totalSize = 1ull << 40;
    b.folderType = 4;
    b.state = FileSystemState_Mounted;
    b.active = true;
    // Never mounted here, and marked removed in the configuration.
    FilesystemInfo a = newFilesystemInfo();
    a.uuid = "a";
    // A configured mount point without a mounted path: shownA below leaves its mountPoint unset,
    // so this path must not reach the GUI record.
    a.mountPoint = "/home/u/Nimbora/Old";
    a.folderType = 5;
    a.state = FileSystemState_CloudifyingSyncOrBackup;
    std::map<std::string, FilesystemInfo> folders;
    folders.emplace("b", b);
    folders.emplace("a", a);

    CoreInterface::MountedFileSystems received;
    // The context lives on the test's thread, so the default connection type queues a signal
    // emitted on the poster's thread. The lambda then runs while this thread processes events, and
    // "received" needs no lock. Being declared after "received", the context is destroyed first,
    // which ends the connection while the captured variable still exists.
    QObject context;
    QObject::connect(CoreInterface::instance(), &CoreInterface::mountedFSListChanged, &context,
                     [&](CoreInterface::MountedFileSystems list) { received = list; });
    std::thread poster([&] { CoreInterface::coreFSCallBack(15, folders); });
    poster.join();
    // The join only shows that the callback returned; the list itself arrives once this thread has
    // processed its events.
    ASSERT_TRUE(test::processEventsUntil([&] { return !received.isEmpty(); }));
    EXPECT_EQ(received.keys(), QStringList({"a", "b"}));
    CoreInterface::MountedFS shownB;
    shownB.description = "Café ✓";
    shownB.mountPoint = "/home/u/日本";
    shownB.localPath = "/home/u/Müsic";
    shownB.uuid = "b";
    shownB.ownerUUID = "owner";
    shownB.originUUID = "origin";
    shownB.size = 1ull << 40;
    shownB.folderType = 4;
    shownB.state = FileSystemState_Mounted;
    shownB.wasMounted = true;
    EXPECT_EQ(received.value("b"), shownB);
    CoreInterface::MountedFS shownA;
    shownA.uuid = "a";
    shownA.folderType = 5;
    shownA.state = FileSystemState_CloudifyingSyncOrBackup;
    EXPECT_EQ(received.value("a"), shownA);
}

// Two threads post 50 messages each, and a directly connected handler counts how many calls are
// inside it at the same moment. If the bridge lets core threads in one at a time, the peak stays
// at 1 and all 100 calls see matching arguments.
TEST(CoreStatesTest, CoreThreadsPostingAtOnceTakeTurns) {
    std::atomic<int> inFlight{0};
    std::atomic<int> mostAtOnce{0};
    std::atomic<int> complete{0};
    QObject context;
    // Runs on the posting thread, inside the emission.
    QObject::connect(
        CoreInterface::instance(), &CoreInterface::cloudifyStateChange, &context,
        [&](CoreInterface::CoreState, CoreInterface::CoreStateCallBackArguments arguments) {
            const int now = ++inFlight;
            int most = mostAtOnce.load();
            // Raises the recorded peak without losing an update from another thread. A failed
            // exchange reloads "most", so the loop ends once the stored peak is at least "now".
            // With now 2 and a stored 1, it stores 2; with now 1 and a stored 1, it does nothing.
            while (now > most && !mostAtOnce.compare_exchange_weak(most, now)) {
            }
            // Holding each call open for a while makes an overlap likely to show; without the
            // pause, two calls could miss each other by luck.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            // Each post carries the same id under both keys, so a call that saw a mixture of two
            // posts would not be counted.
            if (arguments.value("uuid") == arguments.value("startPath")) ++complete;
            --inFlight;
        },
        Qt::DirectConnection);
    constexpr int kPosts = 50;
    std::vector<std::thread> posters;
    for (int t = 0; t < 2; ++t) {
        // The thread number is captured by value because the loop changes it while earlier threads
        // are still running.
        posters.emplace_back([t] {
            for (int i = 0; i < kPosts; ++i) {
                const std::string id = std::to_string(t) + "-" + std::to_string(i);
                coreStateCallBack(CoreInterface::CloudifyStarting, {{"uuid", id}, {"startPath", id}});
            }
        });
    }
    // With a direct connection every handler call has ended once its poster is joined, so the
    // counters are final here without any event processing.
    for (std::thread& poster : posters) poster.join();
    EXPECT_EQ(mostAtOnce.load(), 1);
    EXPECT_EQ(complete.load(), 2 * kPosts);
}

}  // namespace
}  // namespace nimbora
