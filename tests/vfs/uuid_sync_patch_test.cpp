// Patches between two computers' copies of one folder: what computer A's tracker puts in a patch
// (buildUpdate) and what computer B's tracker takes from it (applyUpdate), on trees in memory.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/model/DataStructures.pb.h"
#include "core/model/MessageCodec.h"
#include "core/runtime/GlobalShutdownRegistry.h"
#include "core/runtime/SafeSingleton.h"
#include "core/vfs/VirtualFilesystem.h"
#include "tests/support/core/OwnProcess.h"
#include "tests/support/core/TempDir.h"
#include "tests/support/service/LogCapture.h"
#include "tests/vfs/VfsTestSupport.h"

namespace nimbora::uuid_sync_patch_test {
namespace {

namespace nds = NimboraDataStructures;

constexpr std::int32_t kSyncFolder = 4;

// What a patch carries: the entries' uuids with their times, and the tombstones.
struct PatchContent {
    std::map<std::string, std::uint64_t> entries;
    std::map<std::string, std::uint64_t> deletions;
    std::uint64_t time = 0;
};

PatchContent contentOf(const std::string& bytes) {
    nds::UUIDFilesystemUpdate update;
    EXPECT_TRUE(model::parseMessage(update, bytes));
    PatchContent content;
    content.time = update.nimboratime();
    for (const auto& entry : update.manifestentries()) content.entries[entry.uuid()] = entry.nimboratime();
    for (const auto& deletion : update.deletelist())
        content.deletions[deletion.uuid()] = deletion.timestamp();
    return content;
}

// A file entry of a hand-made patch: the required fields and a time.
nds::Manifest_ManifestEntry& addFile(nds::UUIDFilesystemUpdate& update, const std::string& uuid,
                                     const std::string& name, std::uint64_t time,
                                     const std::string& parent = "") {
    nds::Manifest_ManifestEntry& entry = *update.add_manifestentries();
    entry.set_uuid(uuid);
    entry.set_type(nds::Manifest_EntryType_FILE);
    entry.set_name(name);
    entry.set_permissions(0644);
    entry.set_mtime(1);
    entry.set_size(3);
    entry.set_nlink(1);
    entry.set_nimboratime(time);
    if (!parent.empty()) entry.set_parentuuid(parent);
    return entry;
}

// Computer A's folder holds /a/b/c.txt and /top.txt; computer B's copy is read from A's manifest.
class PatchComputers {
  public:
    PatchComputers() {
        test::makeDirectories(a, "/a/b");
        c = a.createEntry("/a/b/c.txt", 0644, nullptr);
        top = a.createEntry("/top.txt", 0644, nullptr);
        // Both copies hold versions older than any change made now.
        for (const char* path : {"/a", "/a/b", "/a/b/c.txt", "/top.txt"})
            a.getEntry(path)->nimboraTime = 1000;
        a.uuidSync().adoptChildren(a.header().uuid, a);
        b.replaceTreeFromManifest(a.buildManifest().bytes);
    }
    ~PatchComputers() {
        test::drainUuidSyncQueue();
        test::drainOSUpdateQueue();
    }

    // A's patch, taken by B.
    PatchContent send() {
        const std::string bytes = a.uuidSync().buildUpdate();
        b.uuidSync().applyUpdate(bytes);
        return contentOf(bytes);
    }
    // A changes `entry` at `time`: the time a sync folder's producer gives it.
    void changeAt(const VFSEntryPtr& entry, std::uint64_t time) {
        std::lock_guard lock(a.treeLock());
        a.header().folderType = kSyncFolder;
        entry->nimboraTime = time;
        a.markEntryChanged(entry, "changed");
    }

    VirtualFilesystem a;
    VirtualFilesystem b;
    VFSEntryPtr c, top;
};

struct PatchCase {
    const char* name;
    std::function<void(PatchComputers&)> run;
};

TEST(UuidSyncPatchTest, PatchesCarryLocalChangesToAnotherComputer) {
    const std::vector<PatchCase> cases = {
        {"a change three levels deep goes with both ancestors at one time",
         [](PatchComputers& pc) {
             pc.a.markEntryChanged(pc.c, "changed");
             const PatchContent patch = pc.send();
             const std::uint64_t time = pc.c->nimboraTime;
             EXPECT_EQ(patch.entries,
                       (std::map<std::string, std::uint64_t>{{pc.a.getEntry("/a")->uuid, time},
                                                             {pc.a.getEntry("/a/b")->uuid, time},
                                                             {pc.c->uuid, time}}));
             EXPECT_TRUE(patch.deletions.empty());
             EXPECT_GE(patch.time, time);
             for (const char* path : {"/a", "/a/b", "/a/b/c.txt"}) {
                 ASSERT_TRUE(pc.b.getEntry(path)) << path;
                 EXPECT_EQ(pc.b.getEntry(path)->nimboraTime, time) << path;
             }
         }},
        {"a change, then a deletion, goes as a tombstone",
         [](PatchComputers& pc) {
             pc.a.markEntryChanged(pc.c, "changed");
             ASSERT_EQ(pc.a.deleteEntry("/a/b/c.txt", false, false), 0);
             const PatchContent patch = pc.send();
             EXPECT_EQ(patch.entries.count(pc.c->uuid), 0u);
             EXPECT_EQ(patch.deletions.at(pc.c->uuid), pc.a.uuidSync().copyDeleteList().at(pc.c->uuid));
             EXPECT_FALSE(pc.b.getEntry("/a/b/c.txt"));
             EXPECT_EQ(pc.b.uuidSync().copyDeleteList().count(pc.c->uuid), 1u);
         }},
        {"a deletion, then a change under the same uuid, goes as an entry",
         [](PatchComputers& pc) {
             ASSERT_EQ(pc.a.deleteEntry("/top.txt", false, false), 0);
             pc.a.createEntry("/top.txt", 0644, pc.top);
             pc.top->size = 42;
             pc.a.markEntryChanged(pc.top, "created again");
             const PatchContent patch = pc.send();
             EXPECT_EQ(patch.entries.count(pc.top->uuid), 1u);
             EXPECT_TRUE(patch.deletions.empty());
             ASSERT_TRUE(pc.b.getEntry("/top.txt"));
             EXPECT_EQ(pc.b.getEntry("/top.txt")->size, 42u);
         }},
        {"an entry as new as B's own is refused, a newer one taken",
         [](PatchComputers& pc) {
             const VFSEntryPtr mine = pc.b.getEntry("/top.txt");
             mine->size = 5;
             mine->nimboraTime = 7000;
             pc.top->size = 9;
             pc.changeAt(pc.top, 7000);
             pc.send();
             EXPECT_EQ(pc.b.getEntry("/top.txt")->size, 5u);
             pc.changeAt(pc.top, 7001);
             pc.send();
             EXPECT_EQ(pc.b.getEntry("/top.txt")->size, 9u);
         }},
        {"a received entry takes no part in B's next patch",
         [](PatchComputers& pc) {
             pc.a.markEntryChanged(pc.c, "changed");
             pc.send();
             EXPECT_TRUE(pc.b.uuidSync().copyPendingUuids().empty());
             EXPECT_TRUE(contentOf(pc.b.uuidSync().buildUpdate()).entries.empty());
         }},
        {"the pending changes stay until cleared",
         [](PatchComputers& pc) {
             pc.a.markEntryChanged(pc.top, "changed");
             EXPECT_EQ(pc.send().entries.size(), 1u);
             EXPECT_EQ(pc.send().entries.size(), 1u);
             pc.a.uuidSync().clearPending();
             const PatchContent empty = pc.send();
             EXPECT_TRUE(empty.entries.empty() && empty.deletions.empty());
             EXPECT_NE(empty.time, 0u) << "an empty patch still carries its time";
         }},
        {"bytes that do not parse change nothing, with a log line each",
         [](PatchComputers& pc) {
             const VFSEntryPtr top = pc.b.getEntry("/top.txt");
             const std::size_t directories = pc.b.directories().size();
             // An entry whose type is no value of the enumeration lacks its required type, so
             // the whole patch does not parse, its valid entry included.
             nds::UUIDFilesystemUpdate update;
             addFile(update, "u-odd", "odd.txt", 1ULL << 60);
             addFile(update, "u-fine", "fine.txt", 1ULL << 60);
             std::string oddType = model::serializeMessage(update);
             const std::string fileType = std::string("\x0a\x05u-odd\x10\x00", 9);
             ASSERT_NE(oddType.find(fileType), std::string::npos);
             oddType.replace(oddType.find(fileType), fileType.size(),
                             std::string("\x0a\x05u-odd\x10\x09", 9));
             const test::LogCapture log;
             for (const std::string& bytes :
                  {std::string("\xff\xff\xff\x01", 4), std::string("\x12\x05\x0a", 3), oddType}) {
                 pc.b.uuidSync().applyUpdate(bytes);
             }
             const std::vector<std::string> lines = log.lines();
             EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                     [](const std::string& line) {
                                         return line.find("does not parse") != std::string::npos;
                                     }),
                       3);
             EXPECT_FALSE(pc.b.getEntry("/fine.txt"));
             EXPECT_EQ(pc.b.directories().size(), directories);
             EXPECT_EQ(pc.b.getEntry("/top.txt"), top);
         }},
        {"entries of a nested-manifest or pass-through type are skipped, the rest taken",
         [](PatchComputers& pc) {
             nds::UUIDFilesystemUpdate update;
             addFile(update, pc.top->uuid, "top.txt", 1ULL << 60)
                 .set_type(nds::Manifest_EntryType_NESTEDMANIFEST);
             addFile(update, pc.c->uuid, "c.txt", 1ULL << 60, pc.a.getEntry("/a/b")->uuid)
                 .set_type(nds::Manifest_EntryType_PASSTHRU_FILE);
             addFile(update, "u-new", "new.txt", 1ULL << 60);
             pc.b.uuidSync().applyUpdate(model::serializeMessage(update));
             EXPECT_NE(pc.b.getEntry("/top.txt")->nimboraTime, 1ULL << 60);
             EXPECT_NE(pc.b.getEntry("/a/b/c.txt")->nimboraTime, 1ULL << 60);
             ASSERT_TRUE(pc.b.getEntry("/new.txt"));
             EXPECT_EQ(pc.b.getEntry("/new.txt")->size, 3u);
         }},
    };
    for (const PatchCase& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        PatchComputers computers;
        testCase.run(computers);
    }
}

TEST(UuidSyncPatchTest, NamesThatCouldLeaveTheFolderNeverEnterIt) {
    PatchComputers pc;
    const test::TempDir mount("patch-mount");
    auto mirror = std::make_shared<test::RecordingMirror>();
    pc.b.setMountPoint(mount.path().string());
    pc.b.setMirror(mirror);
    pc.b.setMirrored(true);
    test::drainOSUpdateQueue();

    nds::UUIDFilesystemUpdate update;
    const std::vector<std::string> hostile = {".",        "..", "a/b", "a\\b", std::string("x\0y", 3),
                                              "\xff\xfe", ""};
    for (std::size_t i = 0; i < hostile.size(); ++i) {
        addFile(update, "u-hostile-" + std::to_string(i), hostile[i], 1ULL << 60)
            .set_type(nds::Manifest_EntryType_FOLDER);
    }
    // A child of a refused directory: its parent is unknown here, so it lands in the root.
    addFile(update, "u-child", "child.txt", 1ULL << 60, "u-hostile-1");
    addFile(update, "u-ok", "ok.txt", 1ULL << 60, pc.b.getEntry("/a")->uuid);
    const test::LogCapture log;
    pc.b.uuidSync().applyUpdate(model::serializeMessage(update));

    // One line for the update's refused names (the log may hold lines of other parts besides).
    const std::vector<std::string> lines = log.lines();
    std::string all;
    for (const std::string& line : lines) all += line + "\n";
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                                return line.find("without a usable name") != std::string::npos;
                            }),
              1)
        << all;
    EXPECT_NE(all.find(std::to_string(hostile.size()) + " entries without a usable name"), std::string::npos)
        << all;
    EXPECT_TRUE(pc.b.getEntry("/child.txt"));
    EXPECT_TRUE(pc.b.getEntry("/a/ok.txt"));
    std::set<std::string> rootNames;
    for (const auto& [name, entry] : pc.b.getDirectoryEntries("/")) rootNames.insert(entry->name);
    EXPECT_EQ(rootNames, (std::set<std::string>{"", "a", "top.txt", "child.txt"}));

    // Everything handed on for writing or refreshing lies in the folder.
    const std::vector<std::string> calls = mirror->calls();
    EXPECT_EQ(std::set<std::string>(calls.begin(), calls.end()),
              (std::set<std::string>{"write " + (mount.path() / "child.txt").string(),
                                     "write " + (mount.path() / "a/ok.txt").string()}));
    for (const std::filesystem::path& refreshed : test::drainOSUpdateQueue()) {
        EXPECT_EQ(refreshed.lexically_normal().string().rfind(mount.path().string() + "/", 0), 0u)
            << refreshed;
    }
}

// Run in a process of its own: the core stop is for good.
TEST(UuidSyncPatchTest, DuringTheCoreStopRemovalsAndInsertsAreDroppedAndMovesStillApplied) {
    if (!test::runsInOwnProcess()) return;
    PatchComputers pc;
    // A renames /a to /z and deletes /top.txt.
    ASSERT_EQ(pc.a.renameEntry("/a", "/z"), 0);
    ASSERT_EQ(pc.a.deleteEntry("/top.txt", false, false), 0);
    const std::string patch = pc.a.uuidSync().buildUpdate();
    const VFSEntryPtr oldTop = pc.b.getEntry("/top.txt");
    ASSERT_TRUE(oldTop);

    SafeSingleton<GlobalShutdownRegistry>::instance()->shutdownAll();
    pc.b.uuidSync().applyUpdate(patch);

    // The removal of /top.txt was dropped, but its uuid left the index.
    EXPECT_EQ(pc.b.getEntry("/top.txt"), oldTop);
    EXPECT_FALSE(pc.b.uuidSync().indexes(oldTop));
    // The moved directory left its old place and its subtree's keys moved; its insert was dropped.
    EXPECT_FALSE(pc.b.getEntry("/a"));
    EXPECT_FALSE(pc.b.getEntry("/z"));
    EXPECT_TRUE(pc.b.getEntry("/z/b/c.txt"));
}

}  // namespace
}  // namespace nimbora::uuid_sync_patch_test
