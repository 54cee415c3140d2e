// The tree operations: lookup, creation, deletion, rename and move, re-keying, and removal of
// entries another computer deleted, with what each records and queues.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "core/runtime/Log.h"
#include "core/vfs/VirtualFilesystem.h"
#include "tests/vfs/VfsTestSupport.h"

namespace nimbora {
namespace {

using test::makeDirectories;

// The directory keys of the tree, as spelled.
std::unordered_set<std::string> keysOf(VirtualFilesystem& tree) {
    // Copies the spellings under the tree lock. The result is a set of plain strings, so
    // comparisons are exact in case even though the tree's own look-ups ignore it; that lets tests
    // tell which spelling a key kept.
    std::lock_guard lock(tree.treeLock());
    std::unordered_set<std::string> keys;
    for (const auto& [key, names] : tree.directories()) keys.insert(key.spelling());
    return keys;
}

// Gives the uuids recorded as deleted and drops their times, which tests could not predict.
std::unordered_set<std::string> tombstonesOf(VirtualFilesystem& tree) {
    std::unordered_set<std::string> uuids;
    for (const auto& [uuid, time] : tree.uuidSync().copyDeleteList()) uuids.insert(uuid);
    return uuids;
}

VFSEntryPtr makeFile(VirtualFilesystem& tree, const std::string& path) {
    return tree.createEntry(path, 0644, nullptr);
}

class TreeOperationsTest : public ::testing::Test {
  protected:
    // The drain calls take no tree, so the queues are shared by all of them. They are emptied
    // before and after each test, because several checks compare a queue's entire content.
    void SetUp() override {
        test::drainUuidSyncQueue();
        test::drainOSUpdateQueue();
    }
    void TearDown() override { SetUp(); }
};

TEST_F(TreeOperationsTest, OperationsOnTheTable) {
    struct Case {
        const char* what;
        std::function<void(VirtualFilesystem&)> run;
    };
    const std::vector<Case> cases = {
        {"lookup in an empty folder changes nothing; listing leaves an empty key",
         [](VirtualFilesystem& tree) {
             // Order matters here: the look-up must come first, because the listing after it
             // creates the key "/x" even though nothing is there.
             EXPECT_EQ(tree.getEntry("/x"), nullptr);
             EXPECT_TRUE(keysOf(tree).empty());
             EXPECT_TRUE(tree.getDirectoryEntries("/x").empty());
             EXPECT_EQ(keysOf(tree), std::unordered_set<std::string>{"/x"});
         }},
        {"creating an existing name returns the entry unchanged and sets its parent link",
         [](VirtualFilesystem& tree) {
             const VFSEntryPtr dir = makeDirectories(tree, "/docs");
             const VFSEntryPtr file = makeFile(tree, "/docs/a.txt");
             // The stale link and the fixed times are there to show what a second create touches:
             // the parent link is repaired, while the three times still add up to 126.
             file->parentUUID = "stale";
             file->mtime = file->ctime = file->atime = 42;
             // Differs from the stored file in case, permissions and template entry. All three are
             // ignored and the existing object comes back.
             EXPECT_EQ(tree.createEntry("/DOCS/A.TXT", 0600, std::make_shared<VFSEntry>()), file);
             EXPECT_EQ(file->name, "a.txt");
             EXPECT_EQ(file->permissions, 0644);
             EXPECT_EQ(file->mtime + file->ctime + file->atime, 3 * 42);
             EXPECT_EQ(file->parentUUID, dir->uuid);
         }},
        {"creating /a/b without /a makes the key /a with b, without a parent link",
         [](VirtualFilesystem& tree) {
             // Not even the root gets a key, since nothing was put in it. With no entry for /a
             // there is no uuid that b could take as its parent.
             const VFSEntryPtr b = makeFile(tree, "/a/b");
             EXPECT_EQ(keysOf(tree), std::unordered_set<std::string>{"/a"});
             EXPECT_EQ(tree.getDirectoryEntries("/a").size(), 1u);
             EXPECT_TRUE(b->parentUUID.empty());
             EXPECT_EQ(b->name, "b");
             EXPECT_NE(b->nimboraTime, 0u);
         }},
        {"a file in the root has no parent link",
         [](VirtualFilesystem& tree) {
             // Creating /d first puts an entry in the root, so the missing link is not just a
             // result of an empty tree.
             makeDirectories(tree, "/d");
             EXPECT_TRUE(makeFile(tree, "/f.txt")->parentUUID.empty());
         }},
        {"a directory of ._ files goes without the recursive flag; one more child refuses",
         [](VirtualFilesystem& tree) {
             for (const char* parent : {"/p", "/q"}) {
                 makeDirectories(tree, parent);
                 makeFile(tree, std::string(parent) + "/._a");
                 makeFile(tree, std::string(parent) + "/._b");
             }
             // The one ordinary child is the whole difference between the two directories, so the
             // different results below come from it.
             const VFSEntryPtr c = makeFile(tree, "/q/c");
             EXPECT_EQ(tree.deleteEntry("/p", false, false), 0);
             EXPECT_EQ(tree.getEntry("/p/._a"), nullptr);
             EXPECT_EQ(tree.deleteEntry("/q", false, false), kDirectoryNotEmpty);
             EXPECT_EQ(tree.getEntry("/q/c"), c);
             // The key /p went with its directory, while /q kept its key. The ._ files removed
             // along with /p leave no record of their own.
             EXPECT_EQ(keysOf(tree), (std::unordered_set<std::string>{"/", "/q"}));
             EXPECT_EQ(tombstonesOf(tree).size(), 1u);  // /p alone
         }},
        {"a recursive delete removes every key below and records every entry",
         [](VirtualFilesystem& tree) {
             // Elements of a braced list are evaluated from left to right, so makeDirectories has
             // created all three levels before getEntry looks for the upper two. It returns the
             // deepest one, /d/e/f.
             std::unordered_set<std::string> uuids = {
                 makeDirectories(tree, "/d/e/f")->uuid, tree.getEntry("/d")->uuid,
                 tree.getEntry("/d/e")->uuid,           makeFile(tree, "/d/1")->uuid,
                 makeFile(tree, "/d/e/2")->uuid,        makeFile(tree, "/d/e/f/3")->uuid};
             // /dd begins with the same characters as /d but is no child of it, so a delete that
             // compared bare prefixes would lose this file.
             const VFSEntryPtr kept = makeFile(tree, "/dd/4");
             EXPECT_EQ(tree.deleteEntry("/d", true, false), 0);
             EXPECT_EQ(keysOf(tree), (std::unordered_set<std::string>{"/", "/dd"}));
             EXPECT_EQ(tombstonesOf(tree), uuids);
             EXPECT_EQ(tree.getEntry("/dd/4"), kept);
             // The folder waits for the patch workers once, however many entries changed.
             EXPECT_EQ(test::drainUuidSyncQueue(), std::vector<std::string>{tree.uuidSync().folderUuid()});
         }},
        {"deleting a file where a directory is required refuses",
         [](VirtualFilesystem& tree) {
             makeFile(tree, "/f");
             // The last argument asks for a directory. The refusal must leave the file in place,
             // which is checked before the plain delete removes it.
             EXPECT_EQ(tree.deleteEntry("/f", false, true), kNotADirectory);
             EXPECT_EQ(tree.deleteEntry("/g", false, false), kNoSuchEntry);
             EXPECT_NE(tree.getEntry("/f"), nullptr);
             // Deleting by another case finds the same entry.
             EXPECT_EQ(tree.deleteEntry("/F", false, false), 0);
             EXPECT_EQ(tree.getEntry("/f"), nullptr);
         }},
        {"a rename in case alone changes the name only",
         [](VirtualFilesystem& tree) {
             const VFSEntryPtr file = makeFile(tree, "/A.txt");
             EXPECT_EQ(tree.renameEntry("/A.txt", "/a.TXT"), 0);
             EXPECT_EQ(file->name, "a.TXT");
             // The key in the directory map keeps its old spelling while the entry carries the new
             // name. Both spellings still reach the entry, since keys compare without case.
             EXPECT_EQ(tree.getDirectoryEntries("/").begin()->first.spelling(), "A.txt");
             EXPECT_EQ(tree.getEntry("/A.txt"), file);
             EXPECT_EQ(tree.getEntry("/a.TXT"), file);
             // The rename goes out as one changed entry under the same uuid. A recorded deletion
             // would mean that it was treated as a removal and a new file.
             EXPECT_TRUE(tombstonesOf(tree).empty());
             EXPECT_EQ(tree.uuidSync().copyPendingUuids(), std::unordered_set<std::string>{file->uuid});
         }},
        {"a move into a directory without a key refuses",
         [](VirtualFilesystem& tree) {
             const VFSEntryPtr a = makeFile(tree, "/a");
             // /x has no key, so the move is refused before the source is touched. The second call
             // has a usable destination, the root, and fails on its missing source.
             EXPECT_EQ(tree.renameEntry("/a", "/x/b"), kNoDestinationDirectory);
             EXPECT_EQ(tree.renameEntry("/none", "/b"), kNoSourceEntry);
             EXPECT_EQ(tree.getEntry("/a"), a);
             EXPECT_EQ(keysOf(tree), std::unordered_set<std::string>{"/"});
         }},
        {"renaming a directory re-keys its subtree and leaves neighbours alone",
         [](VirtualFilesystem& tree) {
             const VFSEntryPtr a = makeDirectories(tree, "/a/c");
             const VFSEntryPtr dirA = tree.getEntry("/a");
             const std::string uuid = dirA->uuid;
             makeFile(tree, "/a/c/1");
             makeFile(tree, "/ab/2");
             const VFSEntryPtr x = makeDirectories(tree, "/x");
             // The listing also gives /x its key. Without one the rename below would be refused
             // with kNoDestinationDirectory, as in the case before.
             tree.getDirectoryEntries("/x");  // as the drive lists a directory it made
             EXPECT_EQ(tree.renameEntry("/a", "/x/b"), 0);
             // /a/c became /x/b/c, while /ab, which merely begins with the same characters as /a,
             // kept its key.
             EXPECT_EQ(keysOf(tree), (std::unordered_set<std::string>{"/", "/x", "/x/b", "/x/b/c", "/ab"}));
             EXPECT_EQ(tree.getEntry("/x/b"), dirA);
             // The directory is the same object under its old uuid, and only its parent link
             // follows the move to /x.
             EXPECT_EQ(dirA->uuid, uuid);
             EXPECT_EQ(dirA->parentUUID, x->uuid);
             EXPECT_NE(tree.getEntry("/x/b/c/1"), nullptr);
             EXPECT_NE(tree.getEntry("/ab/2"), nullptr);
         }},
        {"renaming onto an entry replaces it and records its removal",
         [](VirtualFilesystem& tree) {
             const VFSEntryPtr moved = makeFile(tree, "/new.txt");
             const VFSEntryPtr replaced = makeFile(tree, "/Old.txt");
             // The target differs from the existing /Old.txt in case, yet it counts as the same
             // name, so that entry is replaced. Unlike a rename in case alone, the key then takes
             // the new spelling, "old.txt".
             EXPECT_EQ(tree.renameEntry("/new.txt", "/old.txt"), 0);
             EXPECT_EQ(tree.getEntry("/old.txt"), moved);
             EXPECT_EQ(tree.getEntry("/new.txt"), nullptr);
             EXPECT_EQ(tree.getDirectoryEntries("/").begin()->first.spelling(), "old.txt");
             EXPECT_EQ(tombstonesOf(tree), std::unordered_set<std::string>{replaced->uuid});
         }},
        {"a server deletion of an entry changed here since leaves the tree as it is",
         [](VirtualFilesystem& tree) {
             const VFSEntryPtr stored = makeFile(tree, "/s.txt");
             // Each change makes the remote copy differ from the stored entry in one field, the
             // time or the size. Either difference alone must keep the entry, or a local change
             // would be lost to an older deletion.
             for (const auto& change : std::vector<std::function<void(VFSEntry&)>>{
                      [](VFSEntry& e) { e.nimboraTime += 1; }, [](VFSEntry& e) { e.size = 99; }}) {
                 const VFSEntryPtr remote = stored->copy();
                 change(*remote);
                 tree.applyRemoteEntry("/", remote);
                 EXPECT_EQ(tree.getEntry("/s.txt"), stored);
             }
             // An identical copy does remove the entry. Nothing is recorded as deleted, because
             // the deletion came from the server and need not be sent back.
             tree.applyRemoteEntry("/", stored->copy());
             EXPECT_EQ(tree.getEntry("/s.txt"), nullptr);
             EXPECT_TRUE(tombstonesOf(tree).empty());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new tree for each case keeps keys and deletions apart. The uuid queue outlives the
        // tree, so it is drained after each case; the recursive delete expects to find exactly one
        // folder there.
        VirtualFilesystem tree;
        c.run(tree);
        test::drainUuidSyncQueue();
    }
}

TEST_F(TreeOperationsTest, ACaseOnlyRenameOutsideAsciiKeepsTheDirectoryAndItsContent) {
    VirtualFilesystem tree;
    const VFSEntryPtr dir = makeDirectories(tree, "/\u00c4rger");
    const VFSEntryPtr inside = makeFile(tree, "/\u00c4rger/brief.txt");
    // The names differ only in a capital and a small a with umlaut, so case must be ignored beyond
    // ASCII for this to count as the same name.
    EXPECT_EQ(tree.renameEntry("/\u00c4rger", "/\u00e4rger"), 0);
    EXPECT_EQ(dir->name, "\u00e4rger");
    EXPECT_TRUE(tombstonesOf(tree).empty()) << "no deletion goes to the other computers";
    EXPECT_EQ(tree.uuidSync().copyPendingUuids(), std::unordered_set<std::string>{dir->uuid});
    EXPECT_EQ(tree.getEntry("/\u00e4rger"), dir);
    EXPECT_EQ(tree.getEntry("/\u00e4rger/brief.txt"), inside);
    // The key keeps the first spelling, and still the file below is found through the new one.
    EXPECT_EQ(keysOf(tree), (std::unordered_set<std::string>{"/", "/\u00c4rger"}));
}

TEST_F(TreeOperationsTest, AMovedDirectoryTakesEveryKeyOfItsNameInKeyForm) {
    VirtualFilesystem tree;
    const VFSEntryPtr strasse = makeDirectories(tree, "/stra\u00dfe");
    // This spelling has the same key form as the directory made above, so the file belongs to that
    // directory although no character before "/c" but the sharp s is the same. "/strasse" with a
    // double s has another key form.
    const VFSEntryPtr c = makeFile(tree, "/\uff33\uff34\uff32\uff21\u00df\uff25/c");  // full-width capitals
    const VFSEntryPtr other = makeFile(tree, "/strasse/d");
    EXPECT_EQ(keysOf(tree),
              (std::unordered_set<std::string>{"/", "/\uff33\uff34\uff32\uff21\u00df\uff25", "/strasse"}));

    // The subtree is matched by key form, so the key in full-width capitals moves along and is
    // rewritten as /Moved. Matching by spelling would leave it and its file behind.
    EXPECT_EQ(tree.renameEntry("/stra\u00dfe", "/Moved"), 0);
    EXPECT_EQ(keysOf(tree), (std::unordered_set<std::string>{"/", "/Moved", "/strasse"}));
    EXPECT_EQ(tree.getEntry("/moved/C"), c);
    EXPECT_EQ(tree.getEntry("/strasse/d"), other);
    EXPECT_EQ(tree.getEntry("/Moved"), strasse);
}

TEST_F(TreeOperationsTest, AServerDeletionBecomesALocalPathOnlyFromPlainNames) {
    struct Case {
        const char* what;
        std::string dir;
        std::string name;
        bool mirrored;
        bool local;  // queued for a refresh (and, when mirrored, removed by the mirror)
    };
    const std::vector<Case> cases = {
        {"mirrored", "/docs", "a.txt", true, true},
        {"not mirrored", "/docs", "a.txt", false, true},
        {"in the root", "/", "r.txt", true, true},
        {"\"..\" as the name", "/docs", "..", true, false},
        {"\"..\" in the key", "/docs/../..", "a.txt", true, false},
        {"an empty component in the key", "/docs//x", "a.txt", true, false},
        {"a line break in a name that cannot be used", "/docs/..", "evil\n.txt", true, false},
    };
    const std::string mount = "/media/cloud/Docs";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VirtualFilesystem tree;
        tree.setMountPoint(mount);
        auto mirror = std::make_shared<test::RecordingMirror>();
        tree.setMirror(mirror);
        tree.setMirrored(c.mirrored);
        // In the root the name follows a single slash: "/" and r.txt give "/r.txt", whereas
        // "/docs" and a.txt give "/docs/a.txt".
        const VFSEntryPtr stored =
            tree.createEntry(c.dir == "/" ? "/" + c.name : c.dir + "/" + c.name, 0644, nullptr);
        // The odd rows depend on names such as ".." being stored unaltered. If createEntry changed
        // one, the row would test something else.
        ASSERT_EQ(stored->name, c.name);

        std::vector<std::string> logged;
        // The sink captures a local by reference, so the previous one is put back right after the
        // call and before any check.
        const LogSink previous =
            setLogSink([&](LogLevel, std::string_view line) { logged.emplace_back(line); });
        tree.applyRemoteEntry(c.dir, stored->copy());
        setLogSink(previous);

        EXPECT_TRUE(tree.getDirectoryEntries(c.dir).empty()) << "the entry leaves the tree in every case";
        const std::string local = mount + (c.dir == "/" ? "" : c.dir) + "/" + c.name;
        // A plain row queues exactly one path, for instance /media/cloud/Docs/docs/a.txt. The
        // others queue nothing, because joining ".." or an empty component to the mount point
        // could name a place other than the entry's own.
        EXPECT_EQ(test::drainOSUpdateQueue(),
                  c.local ? std::vector<std::filesystem::path>{local} : std::vector<std::filesystem::path>{});
        // The mirror removes the local file only when the folder is mirrored and the path is
        // usable. The refresh above does not depend on mirroring.
        EXPECT_EQ(mirror->calls(), c.local && c.mirrored ? std::vector<std::string>{"remove " + local}
                                                         : std::vector<std::string>{});
        // A refused path leaves exactly one log line, and the line break in the last row's name
        // must not split it or pass through raw.
        EXPECT_EQ(logged.size(), c.local ? 0u : 1u);
        for (const std::string& line : logged) EXPECT_EQ(line.find('\n'), std::string::npos) << line;
        EXPECT_TRUE(tombstonesOf(tree).empty());
        tree.setMirror(nullptr);
    }
}

// Threads that change, move, list and index one tree at once; ThreadSanitizer builds check them.
TEST_F(TreeOperationsTest, ConcurrentOperationsKeepTheTreeConsistent) {
    VirtualFilesystem tree;
    constexpr int kThreads = 4;
    constexpr int kRounds = 200;
    std::atomic<bool> done{false};
    // Empties the shared queue while the workers fill it, so that queueing and draining overlap
    // too. It runs until the flag is set after the workers have ended.
    std::thread drainer([&] {
        while (!done.load()) test::drainUuidSyncQueue();
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        // t is copied because the loop goes on changing it. Each thread works in a directory of
        // its own, so every rename and delete must succeed and the threads compete for the tree
        // alone.
        workers.emplace_back([&tree, t] {
            const std::string base = "/w" + std::to_string(t);
            makeDirectories(tree, base);
            for (int i = 0; i < kRounds; ++i) {
                const std::string name = base + "/f" + std::to_string(i);
                const VFSEntryPtr file = tree.createEntry(name, 0644, nullptr);
                tree.markEntryChanged(file, "created");
                auto context = std::make_shared<VFSEntryContext>();
                context->entry = file;
                const OpenFileHandle handle = tree.addOpenContext(context);
                EXPECT_EQ(tree.renameEntry(name, name + ".moved"), 0);
                // The open context must still lead to the same entry object after the file was
                // renamed under it.
                EXPECT_EQ(tree.findOpenContext(handle)->entry, file);
                tree.removeOpenContext(handle);
                // Even rounds delete their file and odd rounds leave it, which fixes the totals
                // checked at the end.
                if (i % 2 == 0) {
                    EXPECT_EQ(tree.deleteEntry(name + ".moved", false, false), 0);
                }
                tree.getDirectoryEntries(base);
            }
        });
    }
    // A fifth worker runs adoptChildren with the tree lock held while the others change the same
    // tree.
    workers.emplace_back([&tree] {
        for (int i = 0; i < kRounds; ++i) {
            std::lock_guard lock(tree.treeLock());
            tree.uuidSync().adoptChildren(tree.header().uuid, tree);
        }
    });
    for (std::thread& worker : workers) worker.join();
    // Set only after the workers are joined, so the drainer covers all their work. It must be
    // joined as well before the test returns, since destroying a running std::thread ends the
    // program.
    done.store(true);
    drainer.join();
    for (int t = 0; t < kThreads; ++t) {
        // Of 200 files per directory, the 100 from odd rounds remain.
        EXPECT_EQ(tree.getDirectoryEntries("/w" + std::to_string(t)).size(),
                  static_cast<std::size_t>(kRounds / 2));
    }
    // Four threads with 100 deletions each make 400 records. A smaller number would mean that an
    // update was lost between threads.
    EXPECT_EQ(tree.uuidSync().copyDeleteList().size(), static_cast<std::size_t>(kThreads * kRounds / 2));
    test::drainUuidSyncQueue();
}

}  // namespace
}  // namespace nimbora
