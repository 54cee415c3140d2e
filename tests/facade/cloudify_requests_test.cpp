// The cloudify requests: which paths collide with the account's folders on this computer, in the
// one form the check and the job both take, and the job's code for a path that passes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/cloudify/CloudifyEngine.h"
#include "core/facade/CloudifyRequests.h"
#include "core/runtime/FilesystemInfo.h"
#include "core/runtime/SafeSingleton.h"
#include "core/runtime/UuidGenerator.h"
#include "core/runtime/WinLibrary.h"
#include "core/session/ConfigStore.h"
#include "core/vfs/AccountConfiguration.h"
#include "tests/support/core/TempDir.h"
#include "tests/support/stores/CoreMessageRecorder.h"
#include "tests/vfs/VfsTestService.h"

namespace nimbora {
namespace cloudify_requests_test {

using test::VfsTestService;

// Puts folder records straight into the process's ConfigStore, then compares the codes that the
// collision check and the three request functions give for paths under a temporary directory. That
// store outlives a single test, so the fixture empties its folders before and after each one. Two
// tests cover refusals and check that no record is added by them. The last starts the service and
// the engine, lets one request through, and uses the record it made as the obstacle for the next
// two.
ConfigStore& store() {
    return *SafeSingleton<ConfigStore>::instance();
}

class CloudifyRequestsTest : public ::testing::Test {
  protected:
    void SetUp() override { store().resetFoldersForTesting(); }
    void TearDown() override { store().resetFoldersForTesting(); }

    // A folder record presented on this computer at `mounted` (empty: not presented here).
    void addRecord(const std::string& mounted, FileSystemState state, std::int32_t folderType = 0,
                   bool removed = false) {
        FilesystemInfo record = newFilesystemInfo();
        record.uuid = generateUuidString();
        // A folder that is not presented here still has a mountPoint, so an empty mountedPath is
        // the one thing that sets it apart.
        record.mountPoint = mounted.empty() ? "/elsewhere/folder" : mounted;
        record.mountedPath = mounted;
        record.state = state;
        record.folderType = folderType;
        record.removed = removed;
        record.active = !removed;
        store().addFilesystem(record, false);
    }

    // Joins without normalising: at("x/../running") keeps its "x/..", so the code under test has
    // to reduce it.
    std::string at(const std::string& relative) const { return (temp_.path() / relative).string(); }

    test::TempDir temp_{"requests"};
};

TEST_F(CloudifyRequestsTest, PathsAgainstTheAccountsFolders) {
    // These two states answer 6. The other records answer 2 or, once removed or being removed, 0.
    addRecord(at("running"), FileSystemState_CloudifyingZededuvi);
    addRecord(at("sharing"), FileSystemState_CloudifyingForShareLink, 6);
    addRecord(at("done"), FileSystemState_NotMounted);
    addRecord(at("mounted"), FileSystemState_Mounted);
    addRecord(at("sync"), FileSystemState_CloudifyingSyncOrBackup, 4);
    // Only the inner folder has a record. Asking for "outer" must still give 2, because a
    // collision also counts when the requested path contains a recorded folder.
    addRecord(at("outer/inner"), FileSystemState_NotMounted);
    addRecord(at("removing"), FileSystemState_Removing);
    addRecord(at("gone"), FileSystemState_Removed);
    // The state alone would collide; the removed flag is what frees this path.
    addRecord(at("hidden"), FileSystemState_NotMounted, 0, true);
    // An empty mountedPath must match nothing. Read as a prefix it would cover every path, and the
    // 0 cases would fail.
    addRecord("", FileSystemState_NotMounted);
    // Only "sync" and "links" exist on disk. The other records have no directory, so the check
    // must also cope with paths that cannot be resolved there.
    std::filesystem::create_directories(temp_.path() / "sync");
    std::filesystem::create_directories(temp_.path() / "links");
    std::filesystem::create_directory_symlink(temp_.path() / "sync", temp_.path() / "links" / "to-sync");
    // A relative target is read from the directory holding the link: links/../sync is "sync".
    std::filesystem::create_directory_symlink("../sync", temp_.path() / "links" / "relative-to-sync");
    // Two hops, chain to to-sync to sync, so following a single link is not enough.
    std::filesystem::create_directory_symlink(temp_.path() / "links" / "to-sync",
                                              temp_.path() / "links" / "chain");

    struct Case {
        std::string path;
        int code;
    };
    // Paths compare by whole components: "done/photos/2012" lies inside "done" and gives 2, while
    // "donecopy" only shares its first letters and gives 0. "links" gives 0 although links inside
    // it lead to "sync": the requested path is resolved, its contents are not.
    const std::vector<Case> cases = {
        {at("running"), 6},
        {at("sharing"), 6},
        {at("running") + "/", 6},
        {at("x/../running"), 6},
        {at("./running/."), 6},
        {at("done"), 2},
        {at("mounted"), 2},
        {at("sync"), 2},  // a Sync folder's cloudify runs in state 6: not "still running"
        {at("done/photos/2012"), 2},
        {at("outer"), 2},
        {temp_.path().string(), 2},
        {at("links/to-sync"), 2},
        {at("links/relative-to-sync"), 2},
        {at("links/chain"), 2},
        {at("Done"), 0},  // letter case counts
        {at("donecopy"), 0},
        {at("removing"), 0},
        {at("gone"), 0},
        {at("hidden"), 0},
        {at("links"), 0},
        {at("other"), 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(checkCloudifyCollision(c.path), c.code) << c.path;
    }
    // A refusal changes nothing.
    EXPECT_EQ(store().getFilesystems().size(), 10u);
}

TEST_F(CloudifyRequestsTest, RefusalsComeBeforeTheJob) {
    addRecord(at("running"), FileSystemState_CloudifyingZededuvi);
    addRecord(at("done"), FileSystemState_NotMounted);
    std::filesystem::create_directories(temp_.path() / "music");
    ShellLibraryDescription library;
    library.name = "Music";
    library.folders = {temp_.path() / "music"};
    // The library file lies inside "running", whose record would give 6. Getting 3 for it proves
    // that the library test comes first.
    const std::filesystem::path libraryFile = temp_.path() / "running" / "Music.library-ms";
    std::filesystem::create_directories(libraryFile.parent_path());
    ASSERT_TRUE(writeShellLibraryFile(libraryFile, library));

    // Created after the records are added, so only what the requests send is counted.
    test::CoreMessageRecorder messages;
    using Request = int (*)(const std::string&);
    struct Case {
        // A plain function pointer lets one table drive all three requests.
        Request request;
        std::string path;
        int code;
    };
    const std::vector<Case> cases = {
        {cloudifyFolder, at("running"), 6},
        {syncFolder, at("running"), 6},
        {backupFolder, at("done/a"), 2},
        {syncFolder, libraryFile.string(), 3},  // before the records are looked at
        {backupFolder, libraryFile.string(), 3},
        {cloudifyFolder, "", 4},
        {syncFolder, "", 4},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.request(c.path), c.code) << c.path;
    }
    EXPECT_EQ(store().getFilesystems().size(), 2u);
    EXPECT_EQ(messages.deliveries().size(), 0u);
}

TEST_F(CloudifyRequestsTest, APathThatPassesIsCloudifiedAndThenCollides) {
    VfsTestService::service();
    ASSERT_TRUE(startCloudifyEngine(2));
    installAccountConfiguration();
    test::writeFile(temp_.path() / "Music" / "song.txt", "la la la");
    std::filesystem::create_directory_symlink(temp_.path() / "Music", temp_.path() / "music-link");

    // The path is given with a detour and a trailing slash; the record must hold the reduced form,
    // at("Music").
    EXPECT_EQ(syncFolder(at("Music/../Music/")), 0);
    const auto records = store().getFilesystems();
    ASSERT_EQ(records.size(), 1u);
    // Refers into `records`, a local copy, so the later requests cannot invalidate it.
    const FilesystemInfo& made = records.begin()->second;
    EXPECT_EQ(made.mountedPath, at("Music"));
    EXPECT_EQ(made.folderType, 4);
    // The answer is 2 even if the job is still running, since a Sync folder's cloudify does not
    // count as "still running".
    EXPECT_EQ(cloudifyFolder(at("Music")), 2);
    // The link resolves to "Music", so it collides with the record made under the real path.
    EXPECT_EQ(backupFolder(at("music-link")), 2);
    EXPECT_EQ(store().getFilesystems().size(), 1u);
    // The store outlives this test, so the operations are taken out again before the next one.
    store().setAccountConfigOperations(nullptr);
}

}  // namespace cloudify_requests_test
}  // namespace nimbora
