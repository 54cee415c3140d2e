// A folder's manifest kept locally and on the server, the opening of a folder from its copies,
// the merge of manifests other computers wrote, and the entries they file. Against the local
// service, signed in through the configuration store (VfsTestService.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/blockstore/FolderLogs.h"
#include "core/blockstore/RecordEncryption.h"
#include "core/model/DataStructures.pb.h"
#include "core/model/MessageCodec.h"
#include "core/runtime/Hex.h"
#include "core/runtime/PathText.h"
#include "core/runtime/SafeSingleton.h"
#include "core/runtime/TimeUtils.h"
#include "core/runtime/UuidGenerator.h"
#include "core/session/ConfigStore.h"
#include "core/session/FolderRecords.h"
#include "core/session/InitialManifests.h"
#include "core/vfs/DriveHooks.h"
#include "core/vfs/VirtualFilesystem.h"
#include "tests/support/core/TempDir.h"
#include "tests/vfs/VfsTestService.h"
#include "tests/vfs/VfsTestSupport.h"

namespace nimbora {
namespace manifest_storage_test {

using test::LogCapture;
using test::VfsTestService;

// One store serves all the tests of the process. They keep apart by giving each folder a fresh
// uuid.
ConfigStore& store() {
    return *SafeSingleton<ConfigStore>::instance();
}

std::uint64_t now() {
    return static_cast<std::uint64_t>(currentTimeMillis(true));
}

// A tree of the folder `uuid`, not shared with anyone.
std::unique_ptr<VirtualFilesystem> folderTree(const std::string& uuid) {
    // Trees made with the same uuid stand for separate copies of one folder, as two computers
    // would hold them. The header is written under the tree lock, which is released on return,
    // before the caller goes on to use the tree.
    auto tree = std::make_unique<VirtualFilesystem>();
    std::lock_guard lock(tree->treeLock());
    tree->header().uuid = uuid;
    return tree;
}

// Files an entry at `path` of `type`, with `uuid` (a fresh one when empty), `time` as its
// nimboraTime and `size`.
VFSEntryPtr put(VirtualFilesystem& tree, const std::string& path, std::int32_t type, const std::string& uuid,
                std::uint64_t time, std::uint64_t size = 0) {
    auto entry = std::make_shared<VFSEntry>();
    entry->type = type;
    if (!uuid.empty()) entry->uuid = uuid;
    // Time and size are set on the entry that `createEntry` returns, after filing, so they replace
    // whatever it put there. They are written without the tree lock, so use this only on a tree no
    // other thread works on.
    entry = tree.createEntry(path, 0644, entry);
    entry->nimboraTime = time;
    entry->size = size;
    return entry;
}

// Every entry of the tree as "path=size@nimboraTime", and every directory key as "key/", sorted.
std::set<std::string> contentsOf(VirtualFilesystem& tree) {
    std::lock_guard lock(tree.treeLock());
    std::set<std::string> contents;
    for (const auto& [dir, names] : tree.directories()) {
        // A directory shows up twice in the result: by its key, as "/renamed/", and by its entry
        // in the parent, as "/renamed=0@time". A merge that moved only one of the two is thus
        // noticed. The root's key is already "/" and gets no second slash.
        contents.insert(dir.spelling() + (dir.spelling() == "/" ? "" : "/"));
        for (const auto& [name, entry] : names) {
            // Null entries and entries without a name have no path to show, so they are left out.
            if (!entry || entry->name.empty()) continue;
            const std::string path = (dir.spelling() == "/" ? "/" : dir.spelling() + "/") + entry->name;
            contents.insert(path + "=" + std::to_string(entry->size) + "@" +
                            std::to_string(entry->nimboraTime));
        }
    }
    return contents;
}

// The entries' paths alone.
std::set<std::string> pathsOf(VirtualFilesystem& tree) {
    std::set<std::string> paths;
    for (const std::string& item : contentsOf(tree)) {
        // An item of an entry ends in a digit of its time, so a final slash marks a directory key.
        // The path is cut at the first '=', so paths used in these tests must not contain one.
        if (item.back() != '/') paths.insert(item.substr(0, item.find('=')));
    }
    return paths;
}

// How many manifests of the folder the client uploaded since `mark`.
std::size_t uploadsSince(const VfsTestService::TranscriptMark& mark, const std::string& uuid) {
    const std::vector<std::string> sent = VfsTestService::sentSince(mark);
    const std::string prefix = "FS-PUT-MANIFEST:" + folderFsid(uuid) + ":";
    // `rfind` with position 0 matches only at the start of the line. The prefix names the folder,
    // so manifests sent for other folders are not counted.
    return static_cast<std::size_t>(std::count_if(
        sent.begin(), sent.end(), [&](const std::string& line) { return line.rfind(prefix, 0) == 0; }));
}

// With the defaults the record names no manifest block, and opening has to find the folder in its
// local record, on the server or in a text value.
FilesystemInfo recordOf(const std::string& uuid, const std::string& blockId = "",
                        const std::string& key = "") {
    FilesystemInfo record = newFilesystemInfo();
    record.uuid = uuid;
    record.manifestBlockId = blockId;
    record.manifestKey = key;
    return record;
}

class ManifestStorageTest : public ::testing::Test {
  protected:
    // The two queues are shared by the whole process. Emptying them first keeps entries queued by
    // earlier tests out of what a test counts.
    void SetUp() override {
        VfsTestService::service();
        test::drainOSUpdateQueue();
        test::drainUuidSyncQueue();
    }
    void TearDown() override {
        test::drainOSUpdateQueue();
        test::drainUuidSyncQueue();
        // The merge test's callback writes into a vector local to that test, so it must not stay
        // set after it.
        setNotifyDriveFileModified(nullptr);
    }
};

TEST_F(ManifestStorageTest, OpeningAFolderFromEachOfItsCopies) {
    struct Case {
        std::string name;
        // Leaves copies of the folder `uuid` where the case needs them; returns the record to open.
        std::function<FilesystemInfo(const std::string& uuid)> arrange;
        std::set<std::string> paths;  // what the opened tree holds
        std::size_t uploads;          // manifests of the folder uploaded while opening
    };
    const std::vector<Case> cases = {
        {"local record merged with a server copy of another changeid: uploaded once",
         [](const std::string& uuid) {
             // The two trees share the folder's uuid but nothing else, so the merged tree equals
             // neither copy. The server lacks "/local.txt", hence the one upload.
             const auto local = folderTree(uuid);
             put(*local, "/local.txt", kFileEntry, "", now());
             local->saveLocalManifest({});
             const auto server = folderTree(uuid);
             put(*server, "/server.txt", kFileEntry, "", now());
             EXPECT_TRUE(store().uploadManifest(uuid, server->buildManifest().bytes, true));
             return recordOf(uuid);
         },
         {"/local.txt", "/server.txt"},
         1},
        {"local record equal to the server's: nothing uploaded",
         [](const std::string& uuid) {
             const auto local = folderTree(uuid);
             put(*local, "/same.txt", kFileEntry, "", now());
             // The bytes uploaded are the very ones `saveLocalManifest` returned, so the local
             // record and the server's copy are one manifest and opening finds nothing to send.
             EXPECT_TRUE(store().uploadManifest(uuid, local->saveLocalManifest({}), true));
             return recordOf(uuid);
         },
         {"/same.txt"},
         0},
        {"local record, no server copy: the local one uploaded",
         [](const std::string& uuid) {
             const auto local = folderTree(uuid);
             put(*local, "/only-here.txt", kFileEntry, "", now());
             local->saveLocalManifest({});
             return recordOf(uuid);
         },
         {"/only-here.txt"},
         1},
        {"a damaged local record: the server's copy",
         [](const std::string& uuid) {
             // Written through the folder logs, so the record itself can be read and only its
             // content is unusable. Opening must pass over it and take the server's copy, without
             // sending anything back.
             EXPECT_TRUE(store().accountFolderLogs()->writeVelkLog(uuid, "no manifest at all"));
             const auto server = folderTree(uuid);
             put(*server, "/instead.txt", kFileEntry, "", now());
             EXPECT_TRUE(store().uploadManifest(uuid, server->buildManifest().bytes, true));
             return recordOf(uuid);
         },
         {"/instead.txt"},
         0},
        {"the server's copy alone",
         [](const std::string& uuid) {
             const auto server = folderTree(uuid);
             put(*server, "/d", kDirectoryEntry, "", now());
             put(*server, "/d/from-server.txt", kFileEntry, "", now());
             EXPECT_TRUE(store().uploadManifest(uuid, server->buildManifest().bytes, true));
             return recordOf(uuid);
         },
         {"/d", "/d/from-server.txt"},
         0},
        {"a manifest kept as a text value",
         [](const std::string& uuid) {
             const auto kept = folderTree(uuid);
             put(*kept, "/kept.txt", kFileEntry, "", now());
             // The value is stored under the folder's uuid in the configuration store, not in the
             // folder logs or on the server. The loop removes it after the case.
             store().setValue(uuid, kept->buildManifest().bytes);
             return recordOf(uuid);
         },
         {"/kept.txt"},
         0},
        {"a new account's default folder from its seeded block",
         [](const std::string& uuid) {
             // The record is the only thing that leads to this manifest: it gives the block's id
             // and key. The block holds no entries, so success shows in the return value and not
             // in the paths.
             return recordOf(uuid, std::string(initial_manifests::kMyZededuvi.blockId),
                             std::string(initial_manifests::kMyZededuvi.key));
         },
         {},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string uuid = generateUuidString();
        const FilesystemInfo record = c.arrange(uuid);
        // Taken after `arrange`, so manifests that a case itself put on the server do not count as
        // uploads made by opening.
        const VfsTestService::TranscriptMark mark = VfsTestService::mark();
        VirtualFilesystem tree;
        EXPECT_TRUE(tree.openFolderManifest(record));
        EXPECT_EQ(pathsOf(tree), c.paths);
        // The uuid was generated a moment ago, so the fixed seeded block cannot contain it. The
        // opened tree must take it from the record.
        EXPECT_EQ(tree.folderUuid(), uuid);
        EXPECT_EQ(uploadsSince(mark, uuid), c.uploads);
        store().removeValue(uuid);
    }

    // Nothing anywhere: false, and the tree stays empty.
    VirtualFilesystem nothing;
    // A fresh uuid has no record, no server copy and no text value, and the record names no block.
    // A caller can tell this failure from a folder that is merely empty by the return value.
    EXPECT_FALSE(nothing.openFolderManifest(recordOf(generateUuidString())));
    std::lock_guard lock(nothing.treeLock());
    EXPECT_TRUE(nothing.directories().empty());
}

TEST_F(ManifestStorageTest, AMergedLocalRecordIsSavedAndReopensWithoutTheServer) {
    const std::string uuid = generateUuidString();
    const auto local = folderTree(uuid);
    put(*local, "/a.txt", kFileEntry, "", now());
    local->saveLocalManifest({});
    const auto server = folderTree(uuid);
    put(*server, "/b.txt", kFileEntry, "", now());
    ASSERT_TRUE(store().uploadManifest(uuid, server->buildManifest().bytes, true));
    VirtualFilesystem first;
    ASSERT_TRUE(first.openFolderManifest(recordOf(uuid)));

    // The server unreachable: the local record alone, merged before, opens the folder.
    VfsTestService::service().hookFail("FS-GET-MANIFEST", 1, "error");
    const VfsTestService::TranscriptMark mark = VfsTestService::mark();
    VirtualFilesystem second;
    ASSERT_TRUE(second.openFolderManifest(recordOf(uuid)));
    // "/b.txt" was only ever put in the server's copy. Its presence here proves that the first
    // opening wrote the merged tree back to the local record.
    EXPECT_EQ(pathsOf(second), (std::set<std::string>{"/a.txt", "/b.txt"}));
    EXPECT_EQ(uploadsSince(mark, uuid), 0u);
    {
        std::lock_guard lock(second.treeLock());
        // A tree opened from its local record names no manifest block. Reloading depends on this:
        // without a block it leaves the tree alone.
        EXPECT_TRUE(second.header().manifestBlockId.empty());
    }
    // This fixture's TearDown leaves hooks in place, so a test that sets one has to clear it.
    VfsTestService::service().clearHooks();
}

TEST_F(ManifestStorageTest, ACommitSavesLocallyAndUploads) {
    const std::string uuid = generateUuidString();
    const auto tree = folderTree(uuid);
    put(*tree, "/c.txt", kFileEntry, "", now());
    const VfsTestService::TranscriptMark mark = VfsTestService::mark();
    EXPECT_TRUE(tree->commit());
    EXPECT_EQ(uploadsSince(mark, uuid), 1u);
    const std::string body = VfsTestService::service().manifest(folderFsid(uuid)).value_or("");
    VirtualFilesystem reread;
    // The service holds the manifest encrypted with the account's data key, so it is decrypted
    // before a tree can be read from it. This checks what was really sent, apart from the local
    // record.
    reread.replaceTreeFromManifest(decryptString(store().getDataKey(), body));
    EXPECT_EQ(pathsOf(reread), (std::set<std::string>{"/c.txt"}));
    VirtualFilesystem reopened;
    // With the server's answer failing, the reopened tree can only come from the record that
    // `commit` saved locally.
    VfsTestService::service().hookFail("FS-GET-MANIFEST", 1, "error");
    EXPECT_TRUE(reopened.openFolderManifest(recordOf(uuid)));
    EXPECT_EQ(pathsOf(reopened), (std::set<std::string>{"/c.txt"}));
    VfsTestService::service().clearHooks();
}

TEST_F(ManifestStorageTest, AReloadShowsTheManifestBlockOfAMountedFolderOnly) {
    const std::string uuid = generateUuidString();
    VirtualFilesystem tree;
    ASSERT_TRUE(tree.openFolderManifest(recordOf(uuid, std::string(initial_manifests::kMySync.blockId),
                                                 std::string(initial_manifests::kMySync.key))));
    // This file exists only in memory, not in the seeded block. It serves as the marker: while it
    // is listed no reload took place, and once one does, the tree is replaced and the file is
    // gone.
    put(tree, "/added-since.txt", kFileEntry, "", now());
    tree.reloadManifest(-1);  // not mounted: nothing
    EXPECT_EQ(pathsOf(tree), std::set<std::string>{"/added-since.txt"});
    tree.setMounted(true);
    tree.reloadManifest(3);  // no such version: nothing
    EXPECT_EQ(pathsOf(tree), std::set<std::string>{"/added-since.txt"});
    tree.reloadManifest(-1);
    EXPECT_TRUE(pathsOf(tree).empty());
    {
        std::lock_guard lock(tree.treeLock());
        EXPECT_EQ(tree.header().selectedVersion, -1);
        // After the reload the header still names the same block, so the folder can be reloaded
        // again, and -1 is kept as the selected version.
        EXPECT_EQ(tree.header().manifestBlockId, initial_manifests::kMySync.blockId);
    }

    // A folder from its local record names no block: a reload does nothing.
    const auto local = folderTree(generateUuidString());
    put(*local, "/here.txt", kFileEntry, "", now());
    local->saveLocalManifest({});
    VirtualFilesystem opened;
    ASSERT_TRUE(opened.openFolderManifest(recordOf(local->folderUuid())));
    // Mounted on purpose: otherwise the rule for unmounted folders would already stop the reload,
    // and the absent block would not be tested.
    opened.setMounted(true);
    opened.reloadManifest(-1);
    EXPECT_EQ(pathsOf(opened), std::set<std::string>{"/here.txt"});
}

// The incoming manifest is another computer's copy of the same folder, entry uuids shared.
TEST_F(ManifestStorageTest, AMergeTakesNewerEntriesAndDeletionsAndATieKeepsTheLocalEntry) {
    const std::string uuid = generateUuidString();
    // A minute back, so that the times used below, up to t + 20000, all lie in the past.
    const std::uint64_t t = now() - 60000;
    const auto local = folderTree(uuid);
    put(*local, "/changed.txt", kFileEntry, "u-changed", t, 1);
    put(*local, "/tie.txt", kFileEntry, "u-tie", t, 1);
    put(*local, "/deleted.txt", kFileEntry, "u-deleted", t, 1);
    // Edited at t + 20000 here and deleted at t + 5000 there: the later edit wins and the file
    // stays.
    put(*local, "/edited-since.txt", kFileEntry, "u-edited", t + 20000, 1);
    put(*local, "/newer-here.txt", kFileEntry, "u-newer", t + 20000, 1);
    put(*local, "/old", kDirectoryEntry, "u-dir", t);
    put(*local, "/old/inner.txt", kFileEntry, "u-inner", t, 1);
    put(*local, "/old/kept.txt", kFileEntry, "u-kept", t, 1);
    // Done once the local tree is complete and before the merge, with the folder's own uuid as the
    // parent of the top level.
    local->uuidSync().adoptChildren(uuid, *local);

    const auto remote = folderTree(uuid);
    put(*remote, "/changed.txt", kFileEntry, "u-changed", t + 5000, 2);
    put(*remote, "/tie.txt", kFileEntry, "u-tie", t, 2);
    put(*remote, "/newer-here.txt", kFileEntry, "u-newer", t + 5000, 2);
    put(*remote, "/added.txt", kFileEntry, "u-added", t + 5000, 2);
    // The directory keeps its uuid under a new name, so the merge must treat it as a rename and
    // not as a new folder beside "/old".
    put(*remote, "/renamed", kDirectoryEntry, "u-dir", t + 5000);
    put(*remote, "/renamed/inner.txt", kFileEntry, "u-inner", t + 5000, 2);
    put(*remote, "/renamed/kept.txt", kFileEntry, "u-kept", t, 1);
    remote->uuidSync().recordDeletion("u-deleted", t + 5000);
    remote->uuidSync().recordDeletion("u-edited", t + 5000);
    remote->uuidSync().recordDeletion("u-resurrected", t + 5000);
    // The entry's time, t + 1000, is earlier than its deletion at t + 5000. The same manifest
    // carries both, and the deletion wins: the file is missing from the expected contents.
    put(*remote, "/resurrected.txt", kFileEntry, "u-resurrected", t + 1000, 2);
    const std::string bytes = remote->buildManifest().bytes;

    const auto drive = std::make_shared<std::vector<std::string>>();
    // A static pointer lets the callback below do without a capture. It points at a vector of this
    // test and is only valid until the test ends.
    static std::vector<std::string>* notices = nullptr;
    notices = drive.get();
    setNotifyDriveFileModified(
        [](const std::string& mount, const std::string& path) { notices->push_back(mount + "|" + path); });
    local->setMountPoint("/mnt/merged");
    const VfsTestService::TranscriptMark mark = VfsTestService::mark();
    local->mergeServerManifest(bytes);

    const std::string changed = std::to_string(t + 5000);
    // The size tells whose entry won: 1 is the local one, 2 the received one. "/changed.txt" was t
    // here and t + 5000 there, so it becomes 2; "/tie.txt" is t on both sides and stays 1.
    // "/renamed/kept.txt" is a tie as well: it moves along with its folder but keeps its own size
    // and time.
    EXPECT_EQ(contentsOf(*local), (std::set<std::string>{
                                      "/",
                                      "/added.txt=2@" + changed,
                                      "/changed.txt=2@" + changed,
                                      "/tie.txt=1@" + std::to_string(t),
                                      "/edited-since.txt=1@" + std::to_string(t + 20000),
                                      "/newer-here.txt=1@" + std::to_string(t + 20000),
                                      "/renamed=0@" + changed,
                                      "/renamed/",
                                      "/renamed/inner.txt=2@" + changed,
                                      "/renamed/kept.txt=1@" + std::to_string(t),
                                  }));
    // Every filed entry is refreshed in the file manager and announced to the drive; the removed
    // ones are refreshed only; nothing received is sent again.
    const std::set<std::string> filed = {"/added.txt", "/changed.txt", "/renamed", "/renamed/inner.txt"};
    std::set<std::string> announced;
    for (const std::string& notice : *drive) {
        EXPECT_EQ(notice.rfind("/mnt/merged|", 0), 0u) << notice;
        // A notice reads "/mnt/merged|/added.txt"; the part after the bar is the path within the
        // folder. The set drops repeats, so this checks which paths were announced and not how
        // often.
        announced.insert(notice.substr(notice.find('|') + 1));
    }
    EXPECT_EQ(announced, filed);
    std::set<std::string> refreshed;
    for (const std::filesystem::path& path : test::drainOSUpdateQueue()) refreshed.insert(path.string());
    // Full paths below the mount point, unlike the drive's notices. "/old" appears because the old
    // name has to vanish from view. "/renamed/kept.txt" does not, since no newer entry was taken
    // for it.
    EXPECT_EQ(refreshed, (std::set<std::string>{"/mnt/merged/added.txt", "/mnt/merged/changed.txt",
                                                "/mnt/merged/renamed", "/mnt/merged/renamed/inner.txt",
                                                "/mnt/merged/deleted.txt", "/mnt/merged/old"}));
    // Were received entries marked as pending, this computer would send the other one's changes
    // back to it.
    EXPECT_TRUE(local->uuidSync().copyPendingUuids().empty());
    EXPECT_TRUE(test::drainUuidSyncQueue().empty());
    EXPECT_EQ(uploadsSince(mark, uuid), 0u);
    // The tombstones came along, the later of two kept.
    const UUIDSyncManager::DeleteList deletions = local->uuidSync().copyDeleteList();
    EXPECT_EQ(deletions.at("u-deleted"), t + 5000);
    // The tombstone is kept although the local file outlived it; whether it applies is decided by
    // comparing times.
    EXPECT_EQ(deletions.at("u-edited"), t + 5000);

    // The same manifest again takes nothing.
    EXPECT_EQ(local->mergeFrom(*[&] {
        auto again = folderTree(uuid);
        again->replaceTreeFromManifest(bytes);
        return again;
    }()),
              0);
}

// Every entry as "path=size@nimboraTime uuid^parentUUID", sorted.
std::set<std::string> linksOf(VirtualFilesystem& tree) {
    std::lock_guard lock(tree.treeLock());
    std::set<std::string> links;
    for (const auto& [dir, names] : tree.directories()) {
        for (const auto& [name, entry] : names) {
            if (!entry || entry->name.empty()) continue;
            // The folder's path and the entry's name are split by a bar, as in
            // "/new/inner|file.txt=3@time u-file^u-inner". A wrong parent uuid would not show in
            // `contentsOf`, which lists only paths, sizes and times.
            links.insert(dir.spelling() + "|" + entry->name + "=" + std::to_string(entry->size) + "@" +
                         std::to_string(entry->nimboraTime) + " " + entry->uuid + "^" + entry->parentUUID);
        }
    }
    return links;
}

// A received manifest is merged as a tree read from it and indexed is: the entries below a
// folder that name no parent take that folder's, and of one uuid given twice the later counts.
TEST_F(ManifestStorageTest, AMergedManifestChangesTheTreeAsAMergeOfItsIndexedTreeDoes) {
    const std::string uuid = generateUuidString();
    const std::uint64_t t = now() - 60000;
    // A merge changes its tree, so each of the two ways compared below needs its own copy of the
    // same starting state.
    const auto makeLocal = [&] {
        auto local = folderTree(uuid);
        put(*local, "/kept.txt", kFileEntry, "u-kept", t, 1);
        put(*local, "/twice.txt", kFileEntry, "u-twice", t, 1);
        put(*local, "/older-twice.txt", kFileEntry, "u-older", t, 1);
        put(*local, "/gone.txt", kFileEntry, "u-gone", t, 1);
        put(*local, "/dir", kDirectoryEntry, "u-dir", t);
        put(*local, "/dir/moved.txt", kFileEntry, "u-moved", t, 1);
        local->uuidSync().adoptChildren(uuid, *local);
        return local;
    };
    const auto remote = folderTree(uuid);
    put(*remote, "/kept.txt", kFileEntry, "u-kept", t, 1);
    put(*remote, "/twice.txt", kFileEntry, "u-twice", t + 1000, 2);
    put(*remote, "/older-twice.txt", kFileEntry, "u-older", t + 1000, 2);
    put(*remote, "/dir", kDirectoryEntry, "u-dir", t + 1000);
    put(*remote, "/new", kDirectoryEntry, "u-new", t + 1000);
    put(*remote, "/new/inner", kDirectoryEntry, "u-inner", t + 1000);
    put(*remote, "/new/inner/file.txt", kFileEntry, "u-file", t + 1000, 3);
    put(*remote, "/new/moved.txt", kFileEntry, "u-moved", t + 1000, 4);
    remote->uuidSync().recordDeletion("u-gone", t + 1000);
    NimboraDataStructures::Manifest manifest;
    // The manifest is changed as a message, after the tree has written it, to give it missing
    // parents and the same uuid twice.
    ASSERT_TRUE(model::parseManifest(manifest, remote->buildManifest().bytes));
    for (auto& top : *manifest.mutable_entries()) {
        if (top.name() == "new") {
            // Written by a computer that leaves the parent out below a folder.
            for (auto& child : *top.mutable_entries()) {
                // Cleared on two levels: for "/new/inner" and "/new/moved.txt", and for the file
                // inside "inner". "new" itself keeps its parent.
                child.clear_parentuuid();
                for (auto& inner : *child.mutable_entries()) inner.clear_parentuuid();
            }
        } else if (top.name() == "dir") {
            // The same uuids again in another place, both newer than here: one newer and one
            // older than the first, so that whichever the table lists last decides.
            for (const char* twin : {"twice", "older"}) {
                auto* copy = top.add_entries();
                copy->set_uuid(std::string("u-") + twin);
                copy->set_type(NimboraDataStructures::Manifest_EntryType_FILE);
                copy->set_name(std::string(twin) + "-copy.txt");
                copy->set_permissions(0644);
                copy->set_mtime(1);
                // The letter picks the twin. "twice-copy.txt" gets size 5 at t + 2000, newer than
                // the first at t + 1000; "older-copy.txt" gets size 6 at t + 500, older than the
                // first but still newer than the local entry at t.
                copy->set_size(twin[0] == 't' ? 5 : 6);
                copy->set_nlink(1);
                copy->set_parentuuid("u-dir");
                copy->set_nimboratime(twin[0] == 't' ? t + 2000 : t + 500);
            }
        }
    }
    const std::string bytes = model::serializeMessage(manifest);

    const auto merged = makeLocal();
    // This way merges straight from the bytes. The other reads the same bytes into a tree first
    // and merges from that; both must end in the same state.
    merged->mergeServerManifest(bytes);
    const auto indexed = makeLocal();
    const auto received = folderTree(uuid);
    received->replaceTreeFromManifest(bytes);
    indexed->mergeFrom(*received);

    const std::set<std::string> links = linksOf(*merged);
    EXPECT_EQ(links, linksOf(*indexed));
    EXPECT_EQ(contentsOf(*merged), contentsOf(*indexed));
    // Fixed expectations beside the comparison, in case both ways go wrong alike: the file must
    // have found its parent "u-inner" although the manifest left it out.
    EXPECT_EQ(links.count("/new/inner|file.txt=3@" + std::to_string(t + 1000) + " u-file^u-inner"), 1u);
    // Moved from "/dir" to "/new" by a newer entry with the same uuid, and given the parent the
    // manifest did not name.
    EXPECT_EQ(links.count("/new|moved.txt=4@" + std::to_string(t + 1000) + " u-moved^u-new"), 1u);
    EXPECT_EQ(pathsOf(*merged).count("/gone.txt"), 0u);
}

TEST_F(ManifestStorageTest, FiledEntriesGoToTheMirrorOfAMirroredFolder) {
    const std::string uuid = generateUuidString();
    const auto local = folderTree(uuid);
    local->setMountPoint("/home/me/Sync");
    local->setMirrored(true);
    const auto mirror = std::make_shared<test::RecordingMirror>();
    // Set before the merge, so that the entries it files are recorded.
    local->setMirror(mirror);
    local->uuidSync().adoptChildren(uuid, *local);
    const auto remote = folderTree(uuid);
    put(*remote, "/new", kDirectoryEntry, "", now());
    put(*remote, "/new/file.txt", kFileEntry, "", now());
    local->mergeServerManifest(remote->buildManifest().bytes);

    std::vector<std::string> calls = mirror->calls();
    // Sorted because the order of the calls is not part of this test; it shows only that each of
    // the two entries, the directory included, was written exactly once.
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ(calls,
              (std::vector<std::string>{"write /home/me/Sync/new", "write /home/me/Sync/new/file.txt"}));
    // A new directory is listed at once, empty or not.
    EXPECT_EQ(local->getDirectoryEntries("/new").size(), 1u);
    local->setMirror(nullptr);
}

// A manifest with one entry whose name cannot be an entry name, beside a good one.
std::string hostileManifest(const std::string& uuid, const std::string& name) {
    const auto remote = folderTree(uuid);
    put(*remote, "/fine.txt", kFileEntry, "", now());
    NimboraDataStructures::Manifest manifest;
    EXPECT_TRUE(model::parseManifest(manifest, remote->buildManifest().bytes));
    // The name is set on the parsed message and not through `put`, so it reaches the receiver
    // exactly as given. The top level holds one entry here, the file created above.
    for (auto& entry : *manifest.mutable_entries()) entry.set_name(name);
    return model::serializeMessage(manifest);
}

TEST_F(ManifestStorageTest, BadManifestsChangeNothingAndAreLoggedOnce) {
    // Part of the bad inputs, so that a log line quoting the manifest's content would be caught
    // below.
    const std::string secret = "SECRET-CONTENT-7d1e";
    struct Case {
        std::string name;
        // Given the open folder's uuid and tree, brings the bad input.
        std::function<void(const std::string& uuid, VirtualFilesystem& tree)> bring;
        // These uploads happen inside `bring`, after the mark, so they are counted and have to be
        // allowed for.
        std::size_t placed = 0;  // manifests the case itself puts on the server
    };
    const std::vector<Case> cases = {
        {"a pushed manifest that does not parse",
         [&](const std::string&, VirtualFilesystem& tree) {
             tree.mergeServerManifest("\xff\xff\xff\xff" + secret);
         }},
        {"a pushed manifest with a name that climbs out",
         [&](const std::string& uuid, VirtualFilesystem& tree) {
             tree.mergeServerManifest(hostileManifest(uuid, ".."));
         }},
        {"a pushed manifest with a name holding a separator",
         [&](const std::string& uuid, VirtualFilesystem& tree) {
             tree.mergeServerManifest(hostileManifest(uuid, "../../etc/passwd"));
         }},
        {"a server manifest that does not decrypt",
         [&](const std::string& uuid, VirtualFilesystem& tree) {
             // With false the text is stored as it is, so decrypting it fails. The next case
             // passes true, which encrypts it: there the decryption succeeds and only the parsing
             // fails.
             EXPECT_TRUE(store().uploadManifest(folderFsid(uuid), "not encrypted: " + secret, false));
             tree.loadFromServer();
         },
         1},
        {"a server manifest that decrypts but does not parse",
         [&](const std::string& uuid, VirtualFilesystem& tree) {
             EXPECT_TRUE(store().uploadManifest(uuid, "\xff\xff\xff\xff" + secret, true));
             tree.loadFromServer();
         },
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string uuid = generateUuidString();
        const auto tree = folderTree(uuid);
        put(*tree, "/kept.txt", kFileEntry, "", now());
        tree->setMountPoint("/mnt/bad");
        // Gives the folder a record on disk, whose bytes are compared afterwards. Without it the
        // test could not tell that a bad manifest leaves the saved copy alone.
        tree->saveLocalManifest({});
        tree->uuidSync().adoptChildren(uuid, *tree);
        const std::filesystem::path record = store().accountFolderLogs()->currentPath(uuid);
        const std::string recordBefore = test::readFile(record);
        const std::set<std::string> before = contentsOf(*tree);
        const UUIDSyncManager::DeleteList deletionsBefore = tree->uuidSync().copyDeleteList();
        // Empties what the preparation queued, so that a path found in the queue afterwards can
        // only come from the bad input.
        test::drainOSUpdateQueue();
        const VfsTestService::TranscriptMark mark = VfsTestService::mark();

        // Begun only now, so lines logged while preparing do not count towards the single line
        // expected.
        const LogCapture log;
        c.bring(uuid, *tree);

        EXPECT_EQ(contentsOf(*tree), before);
        EXPECT_EQ(tree->uuidSync().copyDeleteList(), deletionsBefore);
        EXPECT_EQ(test::readFile(record), recordBefore);
        EXPECT_TRUE(test::drainOSUpdateQueue().empty());
        // No more than the case itself placed: a rejected manifest must not lead the folder to
        // upload its own.
        EXPECT_EQ(uploadsSince(mark, uuid), c.placed);
        const std::vector<std::string> lines = log.lines();
        // Exactly one line: a rejection is neither silent nor reported again at each level it
        // passes through.
        EXPECT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
        for (const std::string& line : lines) {
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
            // The data key is looked for in both forms it could be logged in, as hexadecimal text
            // and as raw bytes.
            EXPECT_EQ(line.find(hexEncodeString(store().getDataKey())), std::string::npos) << line;
            EXPECT_EQ(line.find(store().getDataKey()), std::string::npos) << line;
        }
    }
}

// Entries filed one by one, as the tracker files them: names from outside are checked first.
TEST_F(ManifestStorageTest, ARemoteEntryIsFiledOnlyUnderAUsableName) {
    const auto tree = folderTree(generateUuidString());
    tree->setMountPoint("/mnt/filed");
    struct Case {
        std::string dir;
        std::string name;
        bool filed;
    };
    // "/sub" is not created beforehand, yet an entry below it must be filed. The last name is
    // given its length of 4 because a plain literal would end at the zero byte and leave "n", a
    // usable name.
    const std::vector<Case> cases = {
        {"/", "plain.txt", true},
        {"/sub", "nested.txt", true},
        {"/", "..", false},
        {"/", "a/b", false},
        {"/..", "x", false},
        {"/", "", false},
        {"/", std::string("n\0ul", 4), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dir + " " + c.name);
        auto entry = std::make_shared<VFSEntry>();
        entry->name = c.name;
        const LogCapture log;
        tree->insertRemoteEntry(toWidePath(c.dir), entry);
        // For the root the directory part is dropped, which gives "/plain.txt" and not
        // "//plain.txt"; "/sub" gives "/sub/nested.txt".
        const std::string path = (c.dir == "/" ? "" : c.dir) + "/" + c.name;
        // Compares pointers: the tree must hold the very entry passed in. This also settles the
        // empty name, whose path is "/": whatever is found there is not this entry.
        EXPECT_EQ(tree->getEntry(path) == entry, c.filed);
        // Reading the queue also empties it, so each count belongs to its own case: one refresh
        // for a filed entry, none for a refused one.
        EXPECT_EQ(test::drainOSUpdateQueue().size(), c.filed ? 1u : 0u);
        EXPECT_EQ(log.lines().size(), c.filed ? 0u : 1u);
    }
}

}  // namespace manifest_storage_test
}  // namespace nimbora
