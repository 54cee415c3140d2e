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
#include "core/vfs/LocalItems.h"
#include "core/vfs/PathParts.h"
#include "core/vfs/VirtualFilesystem.h"
#include "tests/support/core/OwnProcess.h"
#include "tests/support/core/TempDir.h"
#include "tests/support/service/LogCapture.h"
#include "tests/vfs/VfsTestSupport.h"

namespace nimbora::uuid_sync_patch_test {
namespace {

namespace nds = NimboraDataStructures;

// Folder type put in a tree's header by changeAt and by the name clash test before
// markEntryChanged. With it the nimboraTime set by hand stands as the entry's version, which the
// cases that compare exact times such as 7000 and 7001 depend on.
constexpr std::int32_t kSyncFolder = 4;

// What a patch carries: the entries' uuids with their times, and the tombstones.
struct PatchContent {
    // Keyed by uuid, so a comparison doesn't depend on the order in the patch, and size() counts
    // distinct entries.
    std::map<std::string, std::uint64_t> entries;
    std::map<std::string, std::uint64_t> deletions;
    // The patch's own time, apart from those of its entries. A protobuf number that was never set
    // also reads as 0, so a nonzero value shows that buildUpdate filled it in.
    std::uint64_t time = 0;
};

// Bytes that don't parse fail the test through EXPECT but don't stop it: ASSERT can't be used in a
// function that returns a value, so the caller still gets whatever was read.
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
    // The entry belongs to `update`. The returned reference lets a caller override a field
    // afterwards, as the cases do with set_type, and stays usable while more entries are added.
    nds::Manifest_ManifestEntry& entry = *update.add_manifestentries();
    entry.set_uuid(uuid);
    entry.set_type(nds::Manifest_EntryType_FILE);
    entry.set_name(name);
    entry.set_permissions(0644);
    entry.set_mtime(1);
    // The size that the case with /new.txt looks for in B's tree, as proof that the entry's fields
    // came across.
    entry.set_size(3);
    entry.set_nlink(1);
    entry.set_nimboratime(time);
    // Without a parent the field stays unset, which places the entry in the root of the folder.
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
        // B is read from serialized bytes, so it has the same uuids and times as A but entry
        // objects of its own. A case can change one side without touching the other. The times
        // must be set before this, or B would not start at 1000.
        b.replaceTreeFromManifest(a.buildManifest().bytes);
    }
    // The body runs before the members are destroyed, so queued work is drained while both trees
    // still exist.
    ~PatchComputers() {
        test::drainUuidSyncQueue();
        test::drainOSUpdateQueue();
    }

    // A's patch, taken by B.
    PatchContent send() {
        // Building a patch doesn't clear A's pending changes, so a second send() carries them
        // again until a case calls clearPending(). The content returned is read from the same
        // bytes that B was given.
        const std::string bytes = a.uuidSync().buildUpdate();
        b.uuidSync().applyUpdate(bytes);
        return contentOf(bytes);
    }
    // A changes `entry` at `time`: the time a sync folder's producer gives it.
    void changeAt(const VFSEntryPtr& entry, std::uint64_t time) {
        // Held over all three steps, so that no other thread sees the new time on an entry that is
        // not yet marked as changed.
        std::lock_guard lock(a.treeLock());
        a.header().folderType = kSyncFolder;
        // Set before the mark, so that the change is recorded with this time.
        entry->nimboraTime = time;
        a.markEntryChanged(entry, "changed");
    }

    VirtualFilesystem a;
    VirtualFilesystem b;
    // Entries of A, not of B; B's counterparts are fetched by path. The shared pointers keep them
    // usable after A deletes them, so a case can still ask for the uuid of a deleted file.
    VFSEntryPtr c, top;
};

struct PatchCase {
    const char* name;
    // A failed ASSERT inside the function leaves only that function: the loop over the cases goes
    // on with the next one.
    std::function<void(PatchComputers&)> run;
};

// Each case changes A, sends a patch and compares B with what the patch carried. The tables hold
// functions rather than data because the cases differ in their steps and not just in their values.
TEST(UuidSyncPatchTest, PatchesCarryLocalChangesToAnotherComputer) {
    const std::vector<PatchCase> cases = {
        {"a change three levels deep goes with both ancestors at one time",
         [](PatchComputers& pc) {
             pc.a.markEntryChanged(pc.c, "changed");
             const PatchContent patch = pc.send();
             // Read after the mark, which replaced the starting time of 1000.
             const std::uint64_t time = pc.c->nimboraTime;
             // Compared as a whole map, so /top.txt, which did not change, must be absent. The
             // ancestors have to carry the same time as the file.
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
             // The file was already pending as a change. The deletion has to take it out again, or
             // the patch would carry both an entry and a tombstone for one uuid.
             EXPECT_EQ(patch.entries.count(pc.c->uuid), 0u);
             EXPECT_EQ(patch.deletions.at(pc.c->uuid), pc.a.uuidSync().copyDeleteList().at(pc.c->uuid));
             EXPECT_FALSE(pc.b.getEntry("/a/b/c.txt"));
             // B records the tombstone as well as removing the file, so that it can refuse an
             // older version that arrives later.
             EXPECT_EQ(pc.b.uuidSync().copyDeleteList().count(pc.c->uuid), 1u);
         }},
        {"a deletion, then a change under the same uuid, goes as an entry",
         [](PatchComputers& pc) {
             ASSERT_EQ(pc.a.deleteEntry("/top.txt", false, false), 0);
             // Passing the old entry brings it back with its old uuid. With nullptr a new entry
             // would be made and the tombstone of the old one would rightly stay in the patch.
             pc.a.createEntry("/top.txt", 0644, pc.top);
             pc.top->size = 42;
             pc.a.markEntryChanged(pc.top, "created again");
             const PatchContent patch = pc.send();
             EXPECT_EQ(patch.entries.count(pc.top->uuid), 1u);
             // The later change cancels the tombstone, so B sees one newer version of a file it
             // still has rather than a removal and an insert.
             EXPECT_TRUE(patch.deletions.empty());
             ASSERT_TRUE(pc.b.getEntry("/top.txt"));
             EXPECT_EQ(pc.b.getEntry("/top.txt")->size, 42u);
         }},
        {"an entry as new as B's own is refused, a newer one taken",
         [](PatchComputers& pc) {
             const VFSEntryPtr mine = pc.b.getEntry("/top.txt");
             mine->size = 5;
             // A's version first gets the same 7000 and loses the tie, so B keeps size 5. At 7001
             // it is newer by one and brings size 9.
             mine->nimboraTime = 7000;
             pc.top->size = 9;
             pc.changeAt(pc.top, 7000);
             pc.send();
             EXPECT_EQ(pc.b.getEntry("/top.txt")->size, 5u);
             pc.changeAt(pc.top, 7001);
             pc.send();
             EXPECT_EQ(pc.b.getEntry("/top.txt")->size, 9u);
         }},
        {"a version of an entry whose local file could not be read is taken",
         [](PatchComputers& pc) {
             // B's copy took its times from a file it could not read: no time is known.
             setEntryTimesFromFile("/nonexistent/top.txt", pc.b.getEntry("/top.txt"), true);
             // 5000 is far below the present time in milliseconds. Had the failed read left the
             // current time on B's entry, this version would look older and be refused.
             pc.top->size = 9;
             pc.changeAt(pc.top, 5000);
             pc.send();
             EXPECT_EQ(pc.b.getEntry("/top.txt")->size, 9u);
             EXPECT_EQ(pc.b.getEntry("/top.txt")->nimboraTime, 5000u);
         }},
        {"a received entry takes no part in B's next patch",
         [](PatchComputers& pc) {
             pc.a.markEntryChanged(pc.c, "changed");
             pc.send();
             // If a received entry became pending on B, B would send it back and the two computers
             // would pass the same change to and fro.
             EXPECT_TRUE(pc.b.uuidSync().copyPendingUuids().empty());
             EXPECT_TRUE(contentOf(pc.b.uuidSync().buildUpdate()).entries.empty());
         }},
        {"the pending changes stay until cleared",
         [](PatchComputers& pc) {
             pc.a.markEntryChanged(pc.top, "changed");
             EXPECT_EQ(pc.send().entries.size(), 1u);
             // The second patch has the same content as the first: neither building a patch nor
             // applying it on B counts as an acknowledgement.
             EXPECT_EQ(pc.send().entries.size(), 1u);
             pc.a.uuidSync().clearPending();
             const PatchContent empty = pc.send();
             EXPECT_TRUE(empty.entries.empty() && empty.deletions.empty());
             EXPECT_NE(empty.time, 0u) << "an empty patch still carries its time";
         }},
        {"bytes that do not parse change nothing, with a log line each",
         [](PatchComputers& pc) {
             // Kept to compare by identity at the end: the entry must be the same object, not an
             // equal one put in its place.
             const VFSEntryPtr top = pc.b.getEntry("/top.txt");
             const std::size_t directories = pc.b.directories().size();
             // An entry whose type is no value of the enumeration lacks its required type, so
             // the whole patch does not parse, its valid entry included.
             nds::UUIDFilesystemUpdate update;
             // 2^60 is about 10^18, far above the present time of some 10^12 ms. An entry with
             // this time can't be refused for its age, so a refusal must have another reason. The
             // other hand-made patches use it for the same purpose.
             addFile(update, "u-odd", "odd.txt", 1ULL << 60);
             addFile(update, "u-fine", "fine.txt", 1ULL << 60);
             std::string oddType = model::serializeMessage(update);
             // The length is given because the text ends in a zero byte, which would otherwise cut
             // it short. Only the last byte, the type, differs in the replacement; equal lengths
             // keep the length prefixes around it correct.
             const std::string fileType = std::string("\x0a\x05u-odd\x10\x00", 9);
             // Without a match, replace() would get npos as its position and throw.
             ASSERT_NE(oddType.find(fileType), std::string::npos);
             oddType.replace(oddType.find(fileType), fileType.size(),
                             std::string("\x0a\x05u-odd\x10\x09", 9));
             const test::LogCapture log;
             for (const std::string& bytes :
                  {std::string("\xff\xff\xff\x01", 4), std::string("\x12\x05\x0a", 3), oddType}) {
                 pc.b.uuidSync().applyUpdate(bytes);
             }
             const std::vector<std::string> lines = log.lines();
             // Counted by text, since the log may hold other lines; one for each of the three
             // inputs.
             EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                     [](const std::string& line) {
                                         return line.find("does not parse") != std::string::npos;
                                     }),
                       3);
             // Proves that nothing of a broken patch is taken, even an entry that would be valid
             // by itself.
             EXPECT_FALSE(pc.b.getEntry("/fine.txt"));
             EXPECT_EQ(pc.b.directories().size(), directories);
             EXPECT_EQ(pc.b.getEntry("/top.txt"), top);
         }},
        {"entries of a nested-manifest or pass-through type are skipped, the rest taken",
         [](PatchComputers& pc) {
             nds::UUIDFilesystemUpdate update;
             // The first two entries use uuids that B already has and times newer than B's, so
             // that their type is the only ground for skipping them. The third shows that skipping
             // concerns single entries and not the patch.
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
        // A new pair for each case, so that pending changes and tombstones of one case don't reach
        // the next.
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
    // Empties the queue of whatever the setup put there, so that the drain at the end of the test
    // returns paths that come from the patch.
    test::drainOSUpdateQueue();

    nds::UUIDFilesystemUpdate update;
    // The name with a zero byte needs its length given, or it would arrive as the harmless "x".
    const std::vector<std::string> hostile = {".",        "..", "a/b", "a\\b", std::string("x\0y", 3),
                                              "\xff\xfe", ""};
    for (std::size_t i = 0; i < hostile.size(); ++i) {
        // Folders, so that another entry can name one as its parent: u-child below lies in
        // u-hostile-1, whose name is "..".
        addFile(update, "u-hostile-" + std::to_string(i), hostile[i], 1ULL << 60)
            .set_type(nds::Manifest_EntryType_FOLDER);
    }
    // Below a refused directory, or a directory unknown here: left out with it, whatever the
    // order (a grandchild first); an entry of B moved there stays where it was.
    addFile(update, "u-grandchild", "grandchild.txt", 1ULL << 60, "u-child");
    addFile(update, "u-child", "child", 1ULL << 60, "u-hostile-1").set_type(nds::Manifest_EntryType_FOLDER);
    addFile(update, "u-stray", "stray.txt", 1ULL << 60, "u-nowhere");
    addFile(update, pc.top->uuid, "top.txt", 1ULL << 60, "u-nowhere");
    // A valid entry among the refused ones: it shows that the patch was applied at all and gives
    // the mirror one call to record.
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
    // All seven names are counted in a single line, so a patch full of bad names doesn't flood the
    // log.
    EXPECT_NE(all.find(std::to_string(hostile.size()) + " entries without a usable name"), std::string::npos)
        << all;
    // The four are u-grandchild, u-child, u-stray and the moved top.txt. The grandchild counts
    // although its direct parent is in the patch, because that parent is left out itself.
    EXPECT_NE(all.find("4 entries from another computer lie in a folder that is not here"), std::string::npos)
        << all;
    EXPECT_TRUE(pc.b.getEntry("/a/ok.txt"));
    std::set<std::string> rootNames;
    for (const auto& [name, entry] : pc.b.getDirectoryEntries("/")) rootNames.insert(entry->name);
    // The empty name is expected: the root's listing holds an entry without a name, which
    // describe() leaves out.
    EXPECT_EQ(rootNames, (std::set<std::string>{"", "a", "top.txt"}));
    // The refused move must not leave its time behind either, or a later genuine version would
    // look too old.
    EXPECT_NE(pc.b.getEntry("/top.txt")->nimboraTime, 1ULL << 60);
    EXPECT_TRUE(pc.b.uuidSync().indexes(pc.b.getEntry("/top.txt")));
    for (const char* uuid : {"u-child", "u-grandchild", "u-stray"}) {
        // The tree has no entry for a refused uuid, so a bare one carrying just the uuid is used
        // to ask the index.
        auto probe = std::make_shared<VFSEntry>();
        probe->uuid = uuid;
        EXPECT_FALSE(pc.b.uuidSync().indexes(probe)) << uuid;
    }

    // Everything handed on for writing or refreshing lies in the folder.
    const std::vector<std::string> calls = mirror->calls();
    EXPECT_EQ(std::set<std::string>(calls.begin(), calls.end()),
              (std::set<std::string>{"write " + (mount.path() / "a/ok.txt").string()}));
    for (const std::filesystem::path& refreshed : test::drainOSUpdateQueue()) {
        // The path is normalized first, since "mount/../x" also begins with the mount path. The
        // slash at the end keeps out a neighbour whose name merely starts like the mount's. rfind
        // from position 0 tests the beginning only.
        EXPECT_EQ(refreshed.lexically_normal().string().rfind(mount.path().string() + "/", 0), 0u)
            << refreshed;
    }
}

// Every entry of a tree by its path, with its uuid; and every directory key that holds entries.
std::map<std::string, std::string> describe(VirtualFilesystem& tree) {
    std::map<std::string, std::string> found;
    std::lock_guard lock(tree.treeLock());
    for (const auto& [dir, names] : tree.directories()) {
        // The prefix keeps directory keys apart from entry paths, which start with a slash. A key
        // that still holds entries after its folder moved away thus shows up as a difference.
        if (!names.empty()) found["key " + dir.spelling()] = "";
        for (const auto& [name, entry] : names) {
            // The path is built from the key that the entry is filed under, so an entry under a
            // wrong key gets a different path. Times are left out of the comparison.
            if (entry && !entry->name.empty()) found[childPath(dir.spelling(), entry->name)] = entry->uuid;
        }
    }
    return found;
}

// `bytes` with its entries and its tombstones in the opposite order.
std::string reversed(const std::string& bytes) {
    nds::UUIDFilesystemUpdate update;
    EXPECT_TRUE(model::parseMessage(update, bytes));
    // The order of entries decides whether a parent is met before its children, so reversing it
    // covers both arrangements. The patch's own time stays as it was.
    auto& entries = *update.mutable_manifestentries();
    std::reverse(entries.begin(), entries.end());
    auto& deletions = *update.mutable_deletelist();
    std::reverse(deletions.begin(), deletions.end());
    return model::serializeMessage(update);
}

TEST(UuidSyncPatchTest, ChangesInOnePatchGiveTheSameTreeInEitherOrder) {
    const std::vector<PatchCase> cases = {
        {"a folder deleted with its content",
         [](PatchComputers& pc) { ASSERT_EQ(pc.a.deleteEntry("/a", true, false), 0); }},
        {"a folder and its subfolder renamed",
         [](PatchComputers& pc) {
             ASSERT_EQ(pc.a.renameEntry("/a", "/q"), 0);
             // Each step works on A's tree as the previous one left it, hence /q/b and not /a/b.
             ASSERT_EQ(pc.a.renameEntry("/q/b", "/q/b2"), 0);
         }},
        {"a subfolder moved out of its folder, which is renamed",
         [](PatchComputers& pc) {
             ASSERT_EQ(pc.a.renameEntry("/a/b", "/b"), 0);
             ASSERT_EQ(pc.a.renameEntry("/a", "/q"), 0);
         }},
        {"a folder moved into another that is renamed",
         [](PatchComputers& pc) {
             ASSERT_EQ(pc.a.renameEntry("/a/b", "/b"), 0);
             ASSERT_EQ(pc.a.renameEntry("/a", "/q"), 0);
             ASSERT_EQ(pc.a.renameEntry("/b", "/q/b"), 0);
             // A ends with /r/b/c.txt: the subfolder left its folder and came back, while the
             // folder changed its name twice.
             ASSERT_EQ(pc.a.renameEntry("/q", "/r"), 0);
         }},
        {"two folders that swap names",
         [](PatchComputers& pc) {
             // A ends with /a/c.txt and an empty /b. On B the name /a is still held by the folder
             // that has to become /b, so placing one entry must not push out or lose the other.
             // The passing name /t must not appear on B.
             ASSERT_EQ(pc.a.renameEntry("/a/b", "/b"), 0);
             ASSERT_EQ(pc.a.renameEntry("/a", "/t"), 0);
             ASSERT_EQ(pc.a.renameEntry("/b", "/a"), 0);
             ASSERT_EQ(pc.a.renameEntry("/t", "/b"), 0);
         }},
    };
    for (const PatchCase& testCase : cases) {
        for (const bool reverse : {false, true}) {
            SCOPED_TRACE(std::string(testCase.name) + (reverse ? ", entries reversed" : ""));
            // Made anew for each order, since B has to start from the unchanged tree both times.
            PatchComputers pc;
            testCase.run(pc);
            const std::string bytes = pc.a.uuidSync().buildUpdate();
            pc.b.uuidSync().applyUpdate(reverse ? reversed(bytes) : bytes);
            EXPECT_EQ(describe(pc.b), describe(pc.a));
        }
    }
}

// A file or folder of one name made on A and on B: each keeps both, the later under the name,
// the earlier under a conflict name beside it, the same on both, which each sends on.
TEST(UuidSyncPatchTest, OneNameMadeOnTwoComputersKeepsBothUnderTwoNames) {
    const test::TempDir mount("clash-mount");
    struct Clash {
        const char* path;
        bool folder;
        // The seconds are dropped, so 19:33:20 becomes 1933. A file gets the addition before its
        // extension and a folder at the end of its name.
        const char* aside;  // B's entry, made earlier, ends here
    };
    // 1766000000000 ms is 2025-12-17 19:33:20 UTC.
    const std::vector<Clash> cases = {
        {"/a/notes.txt", false, "/a/notes (conflict 2025-12-17 1933).txt"},
        {"/docs", true, "/docs (conflict 2025-12-17 1933)"},
    };
    for (const Clash& c : cases) {
        SCOPED_TRACE(c.path);
        PatchComputers pc;
        // B alone gets a mirror because its entry is the earlier one, so its local copy is the one
        // that has to give way.
        auto bMirror = std::make_shared<test::RecordingMirror>();
        pc.b.setMountPoint(mount.path().string());
        pc.b.setMirror(bMirror);
        pc.b.setMirrored(true);
        // Makes the entry in one tree as a change of that computer. Each call creates a new uuid,
        // so the two trees hold different entries under one path and not two versions of the same
        // one.
        const auto make = [&](VirtualFilesystem& tree, std::uint64_t time) {
            std::lock_guard lock(tree.treeLock());
            tree.header().folderType = kSyncFolder;
            auto fresh = std::make_shared<VFSEntry>();
            if (c.folder) fresh->type = kDirectoryEntry;
            const VFSEntryPtr made = tree.createEntry(c.path, 0644, fresh);
            made->nimboraTime = time;
            tree.markEntryChanged(made, "made");
            if (c.folder) {
                // A file inside each folder shows that a folder put aside takes its content along
                // instead of the two folders being merged.
                const VFSEntryPtr child =
                    tree.createEntry(std::string(c.path) + "/inside.txt", 0644, nullptr);
                child->nimboraTime = time;
                tree.markEntryChanged(child, "made");
            }
            return made;
        };
        // Five seconds later than B's entry, so A's keeps the name on both computers.
        const VFSEntryPtr mine = make(pc.a, 1766000000000 + 5000);
        const VFSEntryPtr theirs = make(pc.b, 1766000000000);
        // Both patches are built before either is applied, as when two computers change their
        // copies without knowing of each other.
        const std::string fromA = pc.a.uuidSync().buildUpdate();
        const std::string fromB = pc.b.uuidSync().buildUpdate();
        // Cleared before the patches are applied, so that what is pending afterwards was put there
        // by resolving the clash.
        pc.a.uuidSync().clearPending();
        pc.b.uuidSync().clearPending();
        pc.a.uuidSync().applyUpdate(fromB);
        pc.b.uuidSync().applyUpdate(fromA);

        for (VirtualFilesystem* tree : {&pc.a, &pc.b}) {
            ASSERT_TRUE(tree->getEntry(c.path));
            ASSERT_TRUE(tree->getEntry(c.aside));
            // Both trees must reach the same choice by themselves from the times alone, whichever
            // of the two entries was there first.
            EXPECT_EQ(tree->getEntry(c.path)->uuid, mine->uuid);
            EXPECT_EQ(tree->getEntry(c.aside)->uuid, theirs->uuid);
            if (c.folder) {
                EXPECT_TRUE(tree->getEntry(std::string(c.path) + "/inside.txt"));
                EXPECT_TRUE(tree->getEntry(std::string(c.aside) + "/inside.txt"));
            }
            // The entry put aside is a change of this computer, for the others to take.
            EXPECT_EQ(tree->uuidSync().copyPendingUuids().count(theirs->uuid), 1u);
            EXPECT_EQ(tree->uuidSync().copyPendingUuids().count(mine->uuid), 0u);
        }
        EXPECT_EQ(describe(pc.a), describe(pc.b));
        // B's mirror moved its own copy aside before A's was written under the name.
        const std::vector<std::string> calls = bMirror->calls();
        const std::string local = mount.path().string();
        // The recorder notes a call as plain text with full local paths, so the strings must match
        // exactly, the conflict name included.
        const auto rename =
            std::find(calls.begin(), calls.end(), "rename " + local + c.path + " " + local + c.aside);
        const auto write = std::find(calls.begin(), calls.end(), "write " + local + c.path);
        EXPECT_TRUE(rename != calls.end() && rename < write) << testing::PrintToString(calls);

        // Each computer's change of the one put aside reaches the other without a new clash.
        pc.b.uuidSync().applyUpdate(pc.a.uuidSync().buildUpdate());
        pc.a.uuidSync().applyUpdate(pc.b.uuidSync().buildUpdate());
        EXPECT_EQ(describe(pc.a), describe(pc.b));
        EXPECT_EQ(describe(pc.a).size(), describe(pc.b).size());
    }
}

// Run in a process of its own: the core stop is for good.
TEST(UuidSyncPatchTest, DuringTheCoreStopRemovalsAndInsertsAreDroppedAndMovesStillApplied) {
    // Where this is false the test ends here, before the stop below could affect other tests in
    // the process.
    if (!test::runsInOwnProcess()) return;
    PatchComputers pc;
    // A renames /a to /z and deletes /top.txt.
    ASSERT_EQ(pc.a.renameEntry("/a", "/z"), 0);
    ASSERT_EQ(pc.a.deleteEntry("/top.txt", false, false), 0);
    // Built before the stop, so that only the applying is affected by it.
    const std::string patch = pc.a.uuidSync().buildUpdate();
    // Held so that the index can be asked about this very entry and the tree compared with it
    // after the patch.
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
    // Found although /z has no entry of its own: the lookup goes by the directory key /z/b, which
    // was moved along with the subtree.
    EXPECT_TRUE(pc.b.getEntry("/z/b/c.txt"));
}

}  // namespace
}  // namespace nimbora::uuid_sync_patch_test
