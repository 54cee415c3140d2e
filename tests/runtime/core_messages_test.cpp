/*
 * Checks how messages of the core reach the callbacks registered by the GUI. The filesystem-list
 * message goes to one callback, with a folder map made by an installed builder, and the other
 * messages tested go to the state callback with their arguments. The recording callbacks append to
 * two global lists under one mutex, which the tests then read. Callbacks and builder are global
 * too, so the fixture clears them around each test. The last test covers the client version,
 * another value shared by the process.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime/ClientVersion.h"
#include "core/runtime/CoreMessages.h"

namespace nimbora {
namespace {

// What the callbacks received; the callbacks are plain functions, as the GUI registers them.
struct Delivery {
    // One record serves both callbacks: a state delivery leaves folders empty, and a folder
    // delivery leaves arguments empty.
    int message;
    CoreMessageArguments arguments;
    MountedFilesystemMap folders;
};
std::mutex deliveriesMutex;
std::vector<Delivery> stateDeliveries;  // guarded by deliveriesMutex
std::vector<Delivery> fsDeliveries;     // guarded by deliveriesMutex

// Runs on the thread that posts, and several may post at once, so the list is changed only under
// the lock.
void recordState(int message, CoreMessageArguments arguments) {
    std::lock_guard lock(deliveriesMutex);
    stateDeliveries.push_back({message, std::move(arguments), {}});
}
void recordFolders(int message, MountedFilesystemMap folders) {
    std::lock_guard lock(deliveriesMutex);
    fsDeliveries.push_back({message, {}, std::move(folders)});
}
void throwingState(int, CoreMessageArguments) {
    throw std::runtime_error("GUI failure");
}
void throwingFolders(int, MountedFilesystemMap) {
    throw std::runtime_error("GUI failure");
}

// The two entries set different fields, so a test can tell that each uuid kept its own data
// through the delivery.
MountedFilesystemMap twoFolders() {
    FilesystemInfo mounted;
    mounted.uuid = "u1";
    mounted.description = "Photos";
    mounted.state = FileSystemState_Mounted;
    FilesystemInfo backup;
    backup.uuid = "u2";
    backup.folderType = 5;
    return {{"u1", mounted}, {"u2", backup}};
}

class CoreMessages : public ::testing::Test {
  protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    // Detaches the callbacks before it empties the lists. It runs before each test as well as
    // after, so a test does not depend on what ran earlier in the process.
    static void reset() {
        setCoreStateCallBack(nullptr);
        setCoreFSCallBack(nullptr);
        setMountedFilesystemMapBuilder(nullptr);
        std::lock_guard lock(deliveriesMutex);
        stateDeliveries.clear();
        fsDeliveries.clear();
    }
};

TEST_F(CoreMessages, DispatchWithoutCallbacksDoesNothing) {
    EXPECT_NO_THROW(dispatchCoreMessage(CoreMessage::CloudifyProgress, {{"uuid", "u1"}}));
    EXPECT_NO_THROW(dispatchCoreMessage(CoreMessage::FilesystemListChanged, {}));
}

TEST_F(CoreMessages, Message15ReachesOnlyTheFilesystemCallbackOthersOnlyTheStateCallback) {
    setCoreStateCallBack(recordState);
    setCoreFSCallBack(recordFolders);
    setMountedFilesystemMapBuilder(twoFolders);

    const std::vector<int> stateMessages = {2, 3, 4, 5, 6, 7, 12, 25};
    // Each message carries its own number as the argument, so a delivery paired with the wrong
    // arguments would show up below.
    for (int message : stateMessages) dispatchCoreMessage(message, {{"uuid", std::to_string(message)}});
    // The arguments are lost on this route: the filesystem callback has no parameter for them and
    // gets the built map in their place.
    dispatchCoreMessage(CoreMessage::FilesystemListChanged, {{"ignored", "argument"}});

    // Taken only after the last dispatch. The recorders lock the same mutex, which is not
    // recursive, so dispatching with it held would deadlock.
    std::lock_guard lock(deliveriesMutex);
    ASSERT_EQ(stateDeliveries.size(), stateMessages.size());
    for (std::size_t i = 0; i < stateMessages.size(); ++i) {
        EXPECT_EQ(stateDeliveries[i].message, stateMessages[i]);
        EXPECT_EQ(stateDeliveries[i].arguments,
                  (CoreMessageArguments{{"uuid", std::to_string(stateMessages[i])}}));
    }
    ASSERT_EQ(fsDeliveries.size(), 1u);
    EXPECT_EQ(fsDeliveries[0].message, 15);
    ASSERT_EQ(fsDeliveries[0].folders.size(), 2u);
    EXPECT_EQ(fsDeliveries[0].folders.at("u1").description, "Photos");
    EXPECT_EQ(fsDeliveries[0].folders.at("u2").folderType, 5);
}

TEST_F(CoreMessages, FolderMapIsEmptyUntilTheServerSessionInstallsItsBuilder) {
    setCoreFSCallBack(recordFolders);
    EXPECT_EQ(coreFSCallBack(), &recordFolders);
    // reset() has removed the builder, yet the callback must still be called, with an empty map.
    notifyCoreMessage(CoreMessage::FilesystemListChanged, "");
    std::lock_guard lock(deliveriesMutex);
    ASSERT_EQ(fsDeliveries.size(), 1u);
    EXPECT_TRUE(fsDeliveries[0].folders.empty());
}

TEST_F(CoreMessages, NotifyPostsTheValueUnderDefault) {
    setCoreStateCallBack(recordState);
    notifyCoreMessage(CoreMessage::CloudifyProgress, "x");
    std::lock_guard lock(deliveriesMutex);
    ASSERT_EQ(stateDeliveries.size(), 1u);
    EXPECT_EQ(stateDeliveries[0].message, 4);
    // A bare value has no name of its own, so it travels under the key "default".
    EXPECT_EQ(stateDeliveries[0].arguments, (CoreMessageArguments{{"default", "x"}}));
}

TEST_F(CoreMessages, StateCallbackFailureIsDroppedFilesystemCallbackFailureReachesThePoster) {
    setCoreStateCallBack(throwingState);
    setCoreFSCallBack(throwingFolders);
    EXPECT_NO_THROW(dispatchCoreMessage(CoreMessage::CloudifyDone, {{"uuid", "u1"}}));
    // Unlike the state callback's error above, this one passes through the dispatch, so code that
    // posts a changed list must be ready for an exception.
    EXPECT_THROW(dispatchCoreMessage(CoreMessage::FilesystemListChanged, {}), std::runtime_error);
}

TEST_F(CoreMessages, SeveralThreadsMayPostAtOnce) {
    setCoreStateCallBack(recordState);
    std::vector<std::thread> posters;
    for (int t = 0; t < 4; ++t) {
        posters.emplace_back([] {
            for (int i = 0; i < 100; ++i) notifyCoreMessage(CoreMessage::CloudifyProgress, std::to_string(i));
        });
    }
    // All posters have to finish before the count: 4 threads with 100 messages each give 400
    // deliveries, and a smaller number would mean that some were lost.
    for (auto& poster : posters) poster.join();
    std::lock_guard lock(deliveriesMutex);
    EXPECT_EQ(stateDeliveries.size(), 400u);
}

TEST(ClientVersion, UnknownUntilSetThenSafeAgainstConcurrentReaders) {
    // Holds only while nothing in the process has set a version yet, so no earlier test in the
    // same program may call setClientVersion.
    EXPECT_EQ(getClientVersion(), "UNKNOWN");
    std::thread reader([] {
        for (int i = 0; i < 1000; ++i) {
            // The read may fall before or after the change, so both values are right; any other
            // text would be a half-written string.
            const std::string version = getClientVersion();
            EXPECT_TRUE(version == "UNKNOWN" || version == "1.2.3") << version;
        }
    });
    setClientVersion("1.2.3");
    reader.join();
    EXPECT_EQ(getClientVersion(), "1.2.3");
}

}  // namespace
}  // namespace nimbora
