// A folder's life in the configuration store: registration with the server, unmounting,
// forgetting, and another computer's mount point.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/blockstore/RecordEncryption.h"
#include "core/runtime/SafeSingleton.h"
#include "core/runtime/UuidGenerator.h"
#include "core/session/AccountConfigOperations.h"
#include "core/session/ConfigStore.h"
#include "core/session/FolderRecords.h"
#include "core/vfs/DriveHooks.h"
#include "core/vfs/VirtualFilesystem.h"
#include "tests/support/core/TempDir.h"
#include "tests/support/stores/CoreMessageRecorder.h"
#include "tests/vfs/VfsTestService.h"
#include "tests/vfs/VfsTestSupport.h"

namespace nimbora {
namespace {

using test::CoreMessageRecorder;
using test::RecordingMirror;
using test::VfsTestService;

// Takes a folder through registration, unmounting, forgetting and a change of mount point, using
// the process-wide ConfigStore and the local test service. The tests call the tree or the store,
// then compare the store's record, the open tree, the messages sent to the GUI and the command
// lines the service received. Store, service hooks and the drive hook outlive a test, so the
// fixture resets them before and after each one, and the table tests clear what they count again
// for each row. Traffic is checked from a mark taken just before the action, so earlier lines are
// not counted.
ConfigStore& store() {
    return *SafeSingleton<ConfigStore>::instance();
}

// The drive's answers to unmount requests, and the requests it got.
std::atomic<int> driveAnswer{0};
std::vector<std::string> driveCalls;  // written by the test's own thread only
// Stands in for the drive through setUnmountVirtualDrive. Path and flag are joined into one
// string, so a forced request for "/home/u/Nimbora/Folder" is kept as "/home/u/Nimbora/Folder
// force" and one comparison checks both. The table of UnmountAndForget uses 0 for a drive that
// unmounts and 31 for one that refuses.
int recordingDrive(const std::string& mountPoint, bool force) {
    driveCalls.push_back(mountPoint + (force ? " force" : ""));
    return driveAnswer.load();
}

// A configuration whose stored text is fixed.
class FixedConfiguration final : public AccountConfigOperations {
  public:
    void createDefaultFolders() override {}
    void syncConfig(ServerConnection*, std::string_view, bool) override {}
    // A known text lets UnmountAndForget decrypt the uploaded configuration and compare it
    // exactly.
    std::string storeConfig() override { return "the configuration"; }
};

class FolderLifecycleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        VfsTestService::service().clearHooks();
        // Folders left in the singleton would break the checks that expect an empty list or
        // exactly one folder.
        store().resetFoldersForTesting();
        setUnmountVirtualDrive(recordingDrive);
        driveCalls.clear();
    }
    void TearDown() override {
        VfsTestService::service().clearHooks();
        // Takes the hook out again, so a later unmount in this process does not reach
        // recordingDrive.
        setUnmountVirtualDrive(nullptr);
        store().setAccountConfigOperations(nullptr);
        store().resetFoldersForTesting();
    }

    // The fsids the client offered since `since`, in order.
    static std::vector<std::string> offeredFsids(const VfsTestService::TranscriptMark& since) {
        std::vector<std::string> fsids;
        for (const std::string& line : VfsTestService::sentSince(since)) {
            // rfind with position 0 matches only at the start of the line; the prefix is 15
            // characters long, so substr(15) leaves just the fsid.
            if (line.rfind("FS-CREATE-HASH:", 0) == 0) fsids.push_back(line.substr(15));
        }
        return fsids;
    }

    CoreMessageRecorder gui_;
};

// A refusal gives the tree a new UUID and so a new fsid, while a drop keeps the old one; offers
// and distinct names are counted separately to tell the two apart. Two refusals give 3 offers
// under 3 names. With every connection dropped, 5 attempts are each sent twice by the connection's
// own retry, which gives 10 offers under 1 name.
TEST_F(FolderLifecycleTest, RegistrationRetriesRefusedNamesAndOffersTheSameNameAfterADrop) {
    struct Case {
        const char* service;
        const char* localPath;
        const char* description;
        int refusals;  // "UNAUTHORIZED" replies before the service's own answer
        int drops;     // connections closed without a reply, after the refusals
        bool registered;
        std::size_t offers;  // "FS-CREATE-HASH:" lines
        std::size_t names;   // distinct fsids among them
    };
    // A connection retries a dropped command once, so one drop shows the same fsid twice.
    const std::vector<Case> cases = {
        {"OK", "C:/Users/u/Docs", "Docs", 0, 0, true, 1, 1},
        {"2 refusals, OK", "C:/Users/u/Docs/", "Docs", 2, 0, true, 3, 3},
        {"5 refusals", "Docs", "Docs", 5, 0, false, 5, 5},
        {"dropped once", "/home/u/Pictures", "Pictures", 0, 1, true, 2, 1},
        {"dropped always", "/home/u/Music", "Music", 0, 1000, false, 10, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.service);
        test::LocalService& service = VfsTestService::service();
        service.clearHooks();
        store().resetFoldersForTesting();
        gui_.clear();
        if (c.refusals > 0) service.hookReply("FS-CREATE-HASH", "UNAUTHORIZED\n", c.refusals);
        // The 1000 drops of the last row only need to exceed the 10 lines that are sent, so that
        // no attempt gets through.
        if (c.drops > 0) service.hookFail("FS-CREATE-HASH", c.drops, "close");

        auto tree = std::make_shared<VirtualFilesystem>();
        tree->setLocalPath(c.localPath);
        tree->setMountPoint("/home/u/Nimbora/mounted");
        {
            // The header is filled in under the tree's lock, and the inner scope releases it
            // before registerFolder runs.
            std::lock_guard lock(tree->treeLock());
            tree->header().ownerUUID = VfsTestService::account().uuid;
            tree->header().totalSize = 4096;
            tree->header().manifestBlockId = std::string(64, 'b');
            tree->header().manifestKey = std::string(64, 'k');
            tree->header().folderType = 4;
            tree->header().originUUID = "origin";
        }
        // Registration may replace the UUID, so the first one is kept to check which name was
        // offered first and whether it changed.
        const std::string firstUuid = tree->folderUuid();
        const VfsTestService::TranscriptMark since = VfsTestService::mark();
        EXPECT_EQ(tree->registerFolder(tree), c.registered);

        // Pooled connections are listed in the order the service accepted them, not in the order
        // they were used: the offers are compared as a set.
        const std::vector<std::string> offers = offeredFsids(since);
        const std::set<std::string> names(offers.begin(), offers.end());
        EXPECT_EQ(offers.size(), c.offers);
        EXPECT_EQ(names.size(), c.names);
        // The tree's existing UUID must be among the names offered: registration starts with it
        // and does not make a new one up front.
        EXPECT_EQ(names.count(folderFsid(firstUuid)), 1u);
        const std::string uuid = tree->folderUuid();
        // Only a refusal may change the UUID. After a drop the same name can be offered again even
        // if the first offer arrived, because the service answers its owner "OK" a second time.
        EXPECT_EQ(uuid != firstUuid, c.refusals > 0);
        EXPECT_EQ(names.count(folderFsid(uuid)), 1u);  // no name is made after the fifth refusal
        // A failed registration must leave no record, no open tree and no message to the GUI. The
        // row ends here because the checks below need a record.
        if (!c.registered) {
            EXPECT_TRUE(store().getFilesystems().empty());
            EXPECT_EQ(store().getVirtualFilesystem(uuid), nullptr);
            EXPECT_EQ(gui_.count(CoreMessage::FilesystemListChanged), 0u);
            continue;
        }
        FilesystemInfo record;
        ASSERT_TRUE(store().getFilesystem(uuid, record));
        EXPECT_EQ(store().getFilesystems().size(), 1u);
        // The description is the last component of the local path, with or without a trailing
        // slash: "C:/Users/u/Docs/" gives "Docs", while the record's mountPoint keeps the slash.
        EXPECT_EQ(record.description, c.description);
        // The names cross over here: the record's mountPoint holds the tree's local path, and the
        // tree's own mount point is stored as mountedPath.
        EXPECT_EQ(record.mountPoint, c.localPath);
        EXPECT_EQ(record.mountedPath, "/home/u/Nimbora/mounted");
        EXPECT_EQ(record.ownerUUID, VfsTestService::account().uuid);
        EXPECT_EQ(record.totalSize, 4096u);
        EXPECT_EQ(record.manifestBlockId, std::string(64, 'b'));
        EXPECT_EQ(record.manifestKey, std::string(64, 'k'));
        EXPECT_EQ(record.folderType, 4);
        EXPECT_EQ(record.originUUID, "origin");
        EXPECT_TRUE(record.active);
        // Registering does not mount: the state is NotMounted although mountedPath is already
        // filled in.
        EXPECT_EQ(record.state, FileSystemState_NotMounted);
        EXPECT_EQ(store().getVirtualFilesystem(uuid), tree);
        EXPECT_EQ(gui_.lastFolders().count(uuid), 1u);
    }
}

// The store's own commands for a whole folder: its fsid claimed (true only on "OK"), and deleted
// on the server when a removal asks for it.
TEST_F(FolderLifecycleTest, TheStoreClaimsAndDeletesAFoldersFsid) {
    const std::string uuid = generateUuidString();
    const std::string fsid = folderFsid(uuid);
    const VfsTestService::TranscriptMark since = VfsTestService::mark();
    EXPECT_TRUE(store().registerFilesystemHash(uuid));
    EXPECT_TRUE(store().registerFilesystemHash(uuid));  // the owner is answered "OK" again
    VfsTestService::service().hookReply("FS-CREATE-HASH", "UNAUTHORIZED\n");
    // The refusal is reported as false even though this account has already claimed the same fsid
    // twice.
    EXPECT_FALSE(store().registerFilesystemHash(uuid));

    FilesystemInfo record = newFilesystemInfo();
    record.uuid = uuid;
    store().addFilesystem(record, false);
    store().removeFilesystem(uuid, false, true);
    FilesystemInfo after;
    // The record outlives the removal and is only marked Removed, so code that lists folders has
    // to look at the state.
    ASSERT_TRUE(store().getFilesystem(uuid, after));
    EXPECT_EQ(after.state, FileSystemState_Removed);

    std::vector<std::string> folderLines;
    for (const std::string& line : VfsTestService::sentSince(since)) {
        if (line.rfind("FS-", 0) == 0) folderLines.push_back(line);
    }
    // Lines are listed by connection, not by time, so they are sorted first; "FS-CREATE-HASH" then
    // comes before "FS-DELETE". The three claims include the refused one, which was sent as well.
    std::sort(folderLines.begin(), folderLines.end());
    EXPECT_EQ(folderLines, (std::vector<std::string>{"FS-CREATE-HASH:" + fsid, "FS-CREATE-HASH:" + fsid,
                                                     "FS-CREATE-HASH:" + fsid, "FS-DELETE:" + fsid}));
}

// Each row puts a tree and its record into the store, unmounts or forgets the folder, and checks
// what is left. The drive is asked only when the tree is marked mounted. If it refuses, the tree
// stays open, the record stays Mounted and the GUI is told nothing.
TEST_F(FolderLifecycleTest, UnmountAndForget) {
    struct Case {
        const char* name;
        bool mirrored;
        bool withMirror;
        bool mounted;
        int driveAnswer;
        bool forget;
        FileSystemState stateBefore;
        bool result;
        bool open;                   // after
        FileSystemState stateAfter;  // of the record
        bool recordKept;
        const char* driveCall;  // "" when none
        bool configurationUploaded;
    };
    const std::string mount = "/home/u/Nimbora/Folder";
    // For the forget rows, result is not a return value and only sets how many GUI messages are
    // expected. An ordinary forgotten folder keeps a record marked Removed; in the two cloudifying
    // states the record goes altogether, so stateAfter is not read there.
    const std::vector<Case> cases = {
        {"mirrored, no mirror", true, false, false, 0, false, FileSystemState_Mounted, true, false,
         FileSystemState_NotMounted, true, "", false},
        {"mirrored, with its mirror", true, true, false, 0, false, FileSystemState_Mounted, true, false,
         FileSystemState_NotMounted, true, "", false},
        {"never mounted", false, false, false, 0, false, FileSystemState_NotMounted, true, false,
         FileSystemState_NotMounted, true, "", false},
        {"drive unmounts", false, false, true, 0, false, FileSystemState_Mounted, true, false,
         FileSystemState_NotMounted, true, "/home/u/Nimbora/Folder force", false},
        {"drive refuses", false, false, true, 31, false, FileSystemState_Mounted, false, true,
         FileSystemState_Mounted, true, "/home/u/Nimbora/Folder force", false},
        {"forget", false, false, false, 0, true, FileSystemState_NotMounted, true, false,
         FileSystemState_Removed, true, "", true},
        {"forget while cloudifying", false, false, false, 0, true, FileSystemState_CloudifyingZededuvi, true,
         false, FileSystemState_Removed, false, "", true},
        {"forget a share link", false, false, false, 0, true, FileSystemState_CloudifyingForShareLink, true,
         false, FileSystemState_Removed, false, "", true},
    };
    // Forgetting uploads the configuration, so its source must be in place before the rows run.
    store().setAccountConfigOperations(std::make_shared<FixedConfiguration>());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        driveCalls.clear();
        driveAnswer = c.driveAnswer;
        gui_.clear();
        auto tree = std::make_shared<VirtualFilesystem>();
        // Every row has a mount point, so an empty driveCall shows that the mounted flag, not the
        // path, decides whether the drive is asked.
        tree->setMountPoint(mount);
        tree->setMirrored(c.mirrored);
        tree->setMounted(c.mounted);
        const auto mirror = std::make_shared<RecordingMirror>();
        if (c.withMirror) tree->setMirror(mirror);
        const std::string uuid = tree->folderUuid();
        FilesystemInfo record = newFilesystemInfo();
        record.uuid = uuid;
        record.state = c.stateBefore;
        store().addFilesystem(record, false);
        // The record and the open tree are held separately in the store; a forgotten folder can
        // lose its tree and still keep its record.
        store().addVirtualFilesystem(uuid, tree);
        const std::optional<UuidRecordStore> records = store().accountRecordStore();
        ASSERT_TRUE(records);
        // Makes the folder's path in the record store exist beforehand; without it, the check
        // after forgetting would pass with nothing deleted.
        ASSERT_TRUE(records->writeElkRecord("a mirrored file", "its record", uuid));
        const VfsTestService::TranscriptMark since = VfsTestService::mark();

        if (c.forget) {
            tree->forgetFolder();
        } else {
            EXPECT_EQ(tree->unmount(true), c.result);
            // The stop flag is set even when the drive refuses and unmount returns false, so a
            // tree that stays open has its flag raised too.
            EXPECT_TRUE(tree->stopFlag()->load());
        }
        EXPECT_EQ(store().getVirtualFilesystem(uuid) != nullptr, c.open);
        FilesystemInfo after;
        ASSERT_EQ(store().getFilesystem(uuid, after), c.recordKept);
        if (c.recordKept) {
            EXPECT_EQ(after.state, c.stateAfter);
        }
        EXPECT_EQ(driveCalls,
                  c.driveCall[0] ? std::vector<std::string>{c.driveCall} : std::vector<std::string>{});
        if (c.withMirror) {
            // The mirror must be stopped exactly once and then released by the tree.
            EXPECT_EQ(mirror->calls(), std::vector<std::string>{"stop"});
            EXPECT_EQ(tree->mirror(), nullptr);
        }
        EXPECT_EQ(gui_.count(CoreMessage::FilesystemListChanged), c.result ? 1u : 0u);
        std::size_t uploads = 0;
        for (const std::string& line : VfsTestService::sentSince(since)) {
            uploads += line.rfind("CONFIG-PUT:" + VfsTestService::account().uuid + ":", 0) == 0 ? 1 : 0;
        }
        EXPECT_EQ(uploads, c.configurationUploaded ? 1u : 0u);
        // A removed folder's records in the record store go with it.
        EXPECT_EQ(std::filesystem::exists(records->folderPath(uuid)), !c.forget);
        if (c.configurationUploaded) {
            const std::optional<std::string> stored =
                VfsTestService::service().config(VfsTestService::account().uuid);
            ASSERT_TRUE(stored);
            // What the service holds is encrypted with the store's data key; decrypting it shows
            // that both the text and the key are the right ones.
            EXPECT_EQ(decryptString(store().getDataKey(), *stored), "the configuration");
        }
        // The row where the drive refuses leaves its tree open, so it is taken out here; in the
        // other rows it is already gone.
        store().removeVirtualFilesystem(uuid);
    }
}

// The change arrives as a record that differs only in mountPoint. Exactly one message carries the
// new path to the GUI, while the stored record, the tree, the mirror and the directory on disk
// stay as they were.
TEST_F(FolderLifecycleTest, AnotherComputersMountPointOnlyTellsTheGui) {
    // A real directory is used so that the last check can show it was neither moved nor deleted.
    const test::TempDir local("mirrored-folder");
    auto tree = std::make_shared<VirtualFilesystem>();
    const auto mirror = std::make_shared<RecordingMirror>();
    tree->setMountPoint(local.path().string());
    tree->setMirrored(true);
    tree->setMirror(mirror);
    const std::string uuid = tree->folderUuid();
    FilesystemInfo record = newFilesystemInfo();
    record.uuid = uuid;
    record.description = "Folder";
    record.mountPoint = local.path().string();
    record.mountedPath = local.path().string();
    record.state = FileSystemState_Mounted;
    store().addFilesystem(record, false);
    store().addVirtualFilesystem(uuid, tree);

    FilesystemInfo moved = record;
    moved.mountPoint = "/somewhere/else";
    store().applyMountPointChange(moved);

    const std::vector<CoreMessageRecorder::Delivery> sent = gui_.deliveries();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].message, CoreMessage::MountPointChanged);
    EXPECT_EQ(sent[0].arguments, (CoreMessageArguments{{"uuid", uuid}, {"mountPoint", "/somewhere/else"}}));
    FilesystemInfo after;
    ASSERT_TRUE(store().getFilesystem(uuid, after));
    EXPECT_EQ(after.mountedPath, local.path().string());
    EXPECT_EQ(after.mountPoint, local.path().string());
    EXPECT_EQ(after.state, FileSystemState_Mounted);
    EXPECT_EQ(tree->mountPoint(), local.path().string());
    // Not even a "stop" may reach the mirror, so the folder goes on being mirrored at its old
    // place.
    EXPECT_TRUE(mirror->calls().empty());
    EXPECT_TRUE(std::filesystem::is_directory(local.path()));
}

}  // namespace
}  // namespace nimbora
