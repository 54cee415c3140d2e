// What two computers of one account make of changes that cross: folders renamed together, one
// name made on both, a folder mounted from a copy of another folder, same-named mirrored folders
// started again in another order, and a table of short scripts after which both computers, their
// local folders and the server's manifest agree and nothing written is lost. Processes of
// cloudify_computer_helper against the local service, each mirroring local folders.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/cloudify/TwoComputers.h"

namespace nimbora::sync_between_computers_test {
namespace {

namespace fs = std::filesystem;
namespace nds = NimboraDataStructures;
using namespace two_computers;

// The uuid of `path` in the computer's tree; empty when it has none.
std::string uuidOf(Computer& computer, const std::string& folder, const std::string& path) {
    for (const std::string& line : computer.lines("stamps " + folder, "stamp " + path + " ")) {
        std::istringstream words(line.substr(std::string("stamp " + path + " ").size()));
        std::string uuid;
        words >> uuid;
        return uuid;
    }
    return {};
}

// A patch another computer of the account sends, as the push channel delivers it to every
// computer subscribed.
void pushPatch(const LocalService& service, const SeededAccount& account, const std::string& folder,
               const nds::UUIDFilesystemUpdate& update) {
    nds::UserBroadcast broadcast;
    broadcast.set_type(nds::UserBroadcast::FS_PATCH_UPDATE);
    broadcast.set_fsid(folder);
    broadcast.set_partialmanifest(model::serializeMessage(update));
    const std::string payload =
        encryptString(kTemplateDataKey, model::serializeMessage(broadcast), kRecordCompress);
    service.pushToSubscribers(
        account.uuid, "USER-UPDATED:" + account.uuid + ":" + std::to_string(payload.size()) + "\n" + payload);
}

void addFolderEntry(nds::UUIDFilesystemUpdate& update, const std::string& uuid, const std::string& parent,
                    const std::string& name, std::uint64_t time,
                    nds::Manifest_EntryType type = nds::Manifest_EntryType_FOLDER) {
    nds::Manifest_ManifestEntry& entry = *update.add_manifestentries();
    entry.set_uuid(uuid);
    entry.set_parentuuid(parent);
    entry.set_type(type);
    entry.set_name(name);
    entry.set_permissions(type == nds::Manifest_EntryType_FOLDER ? 0755 : 0644);
    entry.set_mtime(1);
    entry.set_size(0);
    entry.set_nlink(type == nds::Manifest_EntryType_FOLDER ? 2 : 1);
    entry.set_nimboratime(time);
}

std::uint64_t nowMillis() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

TEST(SyncBetweenComputersTest, AFolderAndItsSubfolderRenamedInOnePatchArriveWholeInEitherOrder) {
    TemplateAccount shared("renamed-together");
    auto& [service, root, account, folder] = shared;
    Computer a(service, root, "a", "02aa00000001", account);
    Computer b(service, root, "b", "02bb00000002", account);
    ASSERT_TRUE(a.waitForLine("subscribed "));
    ASSERT_TRUE(b.waitForLine("subscribed "));
    openTemplate(a, folder);
    openTemplate(b, folder);
    a.run("mkdir " + folder + " /P");
    a.run("mkdir " + folder + " /P/C");
    a.run("write " + folder + " /P/C/f.txt 7");
    ASSERT_TRUE(eventually([&] { return lists(b, folder, "/P/C/f.txt"); }));
    const std::string parent = uuidOf(a, folder, "/P");
    const std::string child = uuidOf(a, folder, "/P/C");
    ASSERT_FALSE(parent.empty() || child.empty());

    // Renamed twice, by patches whose entries come parent first, then child first.
    const std::vector<std::pair<std::string, std::string>> rounds = {{"Q", "C2"}, {"R", "C3"}};
    for (std::size_t round = 0; round < rounds.size(); ++round) {
        const auto& [folderName, childName] = rounds[round];
        SCOPED_TRACE("renamed to /" + folderName + "/" + childName);
        const std::uint64_t time = nowMillis() + 1000;
        nds::UUIDFilesystemUpdate update;
        update.set_nimboratime(time);
        if (round == 0) addFolderEntry(update, parent, "", folderName, time);
        addFolderEntry(update, child, parent, childName, time);
        if (round == 1) addFolderEntry(update, parent, "", folderName, time);
        const std::size_t fromA = a.mark();
        const std::size_t fromB = b.mark();
        pushPatch(service, account, folder, update);
        ASSERT_TRUE(a.waitForLine("patched " + folder, fromA));
        ASSERT_TRUE(b.waitForLine("patched " + folder, fromB));
        const std::vector<std::string> expected = {"entry /" + folderName + " 0",
                                                   "entry /" + folderName + "/" + childName + " 0",
                                                   "entry /" + folderName + "/" + childName + "/f.txt 7"};
        EXPECT_EQ(a.lines("list " + folder, "entry "), expected);
        EXPECT_EQ(b.lines("list " + folder, "entry "), expected);
    }
    EXPECT_EQ(a.finish(), 0);
    EXPECT_EQ(b.finish(), 0);
}

// A patch holding a folder whose name no computer accepts, with a file in it and one beside it:
// the file in it is left out with its folder, never placed at the folder's root.
TEST(SyncBetweenComputersTest, AFileInARefusedFolderIsLeftOutWithIt) {
    TemplateAccount shared("refused-parent");
    auto& [service, root, account, folder] = shared;
    Computer a(service, root, "a", "02aa00000001", account);
    Computer b(service, root, "b", "02bb00000002", account);
    ASSERT_TRUE(a.waitForLine("subscribed "));
    ASSERT_TRUE(b.waitForLine("subscribed "));
    openTemplate(a, folder);
    openTemplate(b, folder);

    const std::uint64_t time = nowMillis();
    nds::UUIDFilesystemUpdate update;
    update.set_nimboratime(time);
    addFolderEntry(update, "0b7e4c1a-2d3f-4e5a-8b6c-7d8e9f0a1b2c", "", "..", time);
    addFolderEntry(update, "1c8f5d2b-3e4a-4f6b-9c7d-8e9f0a1b2c3d", "0b7e4c1a-2d3f-4e5a-8b6c-7d8e9f0a1b2c",
                   "inside.txt", time, nds::Manifest_EntryType_FILE);
    addFolderEntry(update, "2d9a6e3c-4f5b-4a7c-8d8e-9f0a1b2c3d4e", "", "beside.txt", time,
                   nds::Manifest_EntryType_FILE);
    const std::size_t fromA = a.mark();
    const std::size_t fromB = b.mark();
    pushPatch(service, account, folder, update);
    ASSERT_TRUE(a.waitForLine("patched " + folder, fromA));
    ASSERT_TRUE(b.waitForLine("patched " + folder, fromB));
    for (Computer* computer : {&a, &b}) {
        EXPECT_TRUE(lists(*computer, folder, "/beside.txt"));
        EXPECT_FALSE(lists(*computer, folder, "/inside.txt"));
    }
    EXPECT_EQ(a.finish(), 0);
    EXPECT_EQ(b.finish(), 0);
}

// Every item below `local` by its path from there ("/x/y"): a file's content, "/" for a folder.
std::map<std::string, std::string> localItems(const fs::path& local) {
    std::map<std::string, std::string> items;
    std::error_code error;
    for (fs::recursive_directory_iterator it(local, error), end; !error && it != end; it.increment(error)) {
        const std::string path = "/" + fs::relative(it->path(), local).string();
        items[path] = it->is_directory() ? "/" : contentOf(it->path());
    }
    return items;
}

// The items as lines "<path> <size>", a folder's without a size.
std::vector<std::string> listedAs(const std::map<std::string, std::string>& items) {
    std::vector<std::string> lines;
    for (const auto& [path, content] : items)
        lines.push_back(path + (content == "/" ? "" : " " + std::to_string(content.size())));
    return lines;
}

// The lines "<word> <path> <size>" of a tree's listing as "<path> <size>", without the size for
// the folders of `items` (a tree gives a folder a size of its own).
std::vector<std::string> treeListing(const std::vector<std::string>& lines,
                                     const std::map<std::string, std::string>& items) {
    std::vector<std::string> listed;
    for (const std::string& line : lines) {
        const std::string pathAndSize = line.substr(line.find(' ') + 1);
        const std::string path = pathAndSize.substr(0, pathAndSize.rfind(' '));
        const auto item = items.find(path);
        listed.push_back(item != items.end() && item->second == "/" ? path : pathAndSize);
    }
    return listed;
}

// A computer of the account mirroring the template folder with `local`.
std::unique_ptr<Computer> startMirroring(TemplateAccount& shared, const std::string& name,
                                         const std::string& adapterHex, const fs::path& local) {
    auto computer = std::make_unique<Computer>(shared.service, shared.root, name, adapterHex, shared.account);
    EXPECT_TRUE(computer->waitForLine("subscribed "));
    openTemplate(*computer, shared.folder);
    computer->run("mirror " + shared.folder + " " + local.string());
    return computer;
}

// Both trees, both local folders and the server's manifest list the same items; false after
// `patience`, with what each listed in `state`.
bool converged(Computer& a, Computer& b, const std::string& folder, const fs::path& aLocal,
               const fs::path& bLocal, std::chrono::seconds patience, std::string& state) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        const std::map<std::string, std::string> aItems = localItems(aLocal);
        const std::map<std::string, std::string> bItems = localItems(bLocal);
        const std::vector<std::string> aTree = treeListing(a.lines("list " + folder, "entry "), aItems);
        const std::vector<std::string> bTree = treeListing(b.lines("list " + folder, "entry "), aItems);
        const std::vector<std::string> server = treeListing(a.lines("server " + folder, "server "), aItems);
        if (aTree == bTree && aTree == server && listedAs(aItems) == aTree && aItems == bItems) return true;
        if (std::chrono::steady_clock::now() > deadline) {
            std::ostringstream out;
            for (const auto& [what, lines] : {std::pair{"A's tree", aTree},
                                              {"B's tree", bTree},
                                              {"server", server},
                                              {"A's folder", listedAs(aItems)},
                                              {"B's folder", listedAs(bItems)}}) {
                out << what << ":\n";
                for (const std::string& line : lines) out << "  " << line << "\n";
            }
            for (Computer* computer : {&a, &b}) {
                out << (computer == &a ? "A" : "B") << "'s entries:\n";
                for (const std::string& line : computer->lines("stamps " + folder, "stamp "))
                    out << "  " << line << "\n";
            }
            state = out.str();
            return false;
        }
        std::this_thread::sleep_for(300ms);
    }
}

void put(const fs::path& local, const std::string& path, const std::string& content) {
    fs::create_directories((local / path.substr(1)).parent_path());
    std::ofstream(local / path.substr(1), std::ios::binary) << content;
}

// A file whose modification time lies in 1969, moved into the folder whole: the mirror meets it
// with that time.
void putBefore1970(const fs::path& local, const std::string& path, const std::string& content) {
    const fs::path outside = local.parent_path() / "before-1970";
    std::ofstream(outside, std::ios::binary) << content;
    const struct timespec times[2] = {{-86400 * 100, 0}, {-86400 * 100, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, outside.c_str(), times, 0), 0);
    fs::create_directories((local / path.substr(1)).parent_path());
    fs::rename(outside, local / path.substr(1));
}

void move(const fs::path& local, const std::string& from, const std::string& to) {
    fs::rename(local / from.substr(1), local / to.substr(1));
}

// Waits until the service has received no broadcast and no manifest for 3 s: what the
// computers had to send has gone.
void settle(const LocalService& service) {
    const auto count = [&] {
        std::size_t sent = 0;
        for (const std::string& line : service.receivedLines(0, "")) {
            if (line.rfind("USER-BROADCAST:", 0) == 0 || line.rfind("FS-PUT-MANIFEST:", 0) == 0) ++sent;
        }
        return sent;
    };
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    std::size_t sent = count();
    auto quietSince = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(200ms);
        if (const std::size_t now = count(); now != sent) {
            sent = now;
            quietSince = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - quietSince >= 3s) {
            return;
        }
    }
    ADD_FAILURE() << "the service never went quiet";
}

TEST(SyncBetweenComputersTest, OneNameMadeOnBothComputersKeepsBothContentsUnderTwoNames) {
    TemplateAccount shared("same-name");
    const fs::path aLocal = shared.root.path() / "a-folder";
    const fs::path bLocal = shared.root.path() / "b-folder";
    fs::create_directories(aLocal);
    fs::create_directories(bLocal);
    const std::unique_ptr<Computer> a = startMirroring(shared, "a", "02aa00000001", aLocal);
    const std::unique_ptr<Computer> b = startMirroring(shared, "b", "02bb00000002", bLocal);
    settle(shared.service);

    // Neither hears of the other's file before it made its own: both patches are held 4 s. B's
    // is made a second later, so it keeps the name.
    shared.service.hookDelay("USER-BROADCAST", 4, 2, "sync");
    put(aLocal, "/notes.txt", "written on a");
    std::this_thread::sleep_for(1100ms);
    put(bLocal, "/notes.txt", "written on b");

    std::string state;
    ASSERT_TRUE(converged(*a, *b, shared.folder, aLocal, bLocal, 2 * kPatience, state)) << state;
    std::map<std::string, std::string> items = localItems(aLocal);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items["/notes.txt"], "written on b");
    items.erase("/notes.txt");
    EXPECT_EQ(items.begin()->first.rfind("/notes (conflict ", 0), 0u) << items.begin()->first;
    EXPECT_EQ(items.begin()->second, "written on a");
    EXPECT_EQ(a->finish(), 0);
    EXPECT_EQ(b->finish(), 0);
}

// The local folder a start's mount gave the mirrored folder `uuid`; "" when it was not mounted.
std::string mountedAt(Computer& computer, const std::string& uuid) {
    const std::string prefix = "mounted " + uuid + " 0 ";
    const std::vector<std::string> lines = computer.lines("mount " + uuid, prefix);
    return lines.size() == 1 ? lines[0].substr(prefix.size()) : std::string();
}

// The server's manifest of `uuid` lists `path`.
bool serverLists(Computer& computer, const std::string& uuid, const std::string& path) {
    return !computer.lines("server " + uuid, "server " + path + " ").empty();
}

constexpr const char* kSyncFolderType = "4";

// A folder whose server copy was made from another folder's manifest (which names that folder)
// and is mounted from it at a start: what changes in it goes to this folder, on the other
// computer and on the server, and never to the folder the copy came from.
TEST(SyncBetweenComputersTest, AFolderMountedFromACopyOfAnotherFolderSyncsAsItself) {
    TemplateAccount shared("copied-manifest");
    auto& [service, root, account, folder] = shared;
    Computer a(service, root, "a", "02aa00000001", account);
    ASSERT_TRUE(a.waitForLine("subscribed "));
    openTemplate(a, folder);
    a.run("mkdir " + folder + " /copied");
    const std::string copy = "5f0c1d2e-3a4b-4c5d-8e6f-708192a3b4c5";
    a.run(std::string("add ") + copy + " Docs - " + kSyncFolderType);
    a.run("copy " + folder + " " + copy);
    EXPECT_EQ(a.lines("open " + copy, "opened " + copy + " 1 ").size(), 1u);

    Computer b(service, root, "b", "02bb00000002", account);
    ASSERT_TRUE(b.waitForLine("subscribed "));
    ASSERT_TRUE(eventually([&] { return !b.lines("records", "record " + copy).empty(); }));
    const std::string local = mountedAt(b, copy);
    ASSERT_FALSE(local.empty());
    ASSERT_TRUE(eventually([&] { return fs::is_directory(fs::path(local) / "copied"); }));
    put(local, "/b.txt", "written on b");

    EXPECT_TRUE(eventually([&] { return lists(a, copy, "/b.txt"); }));
    EXPECT_TRUE(eventually([&] { return serverLists(a, copy, "/b.txt"); }));
    EXPECT_FALSE(lists(a, folder, "/b.txt"));
    EXPECT_FALSE(serverLists(a, folder, "/b.txt"));
    EXPECT_EQ(a.finish(), 0);
    EXPECT_EQ(b.finish(), 0);
}

// A mirrored folder nesting deeper than a manifest holds: the part too deep is reported once and
// left out, the rest reaches the server, and the computer's stop (which saves the folder's
// manifest) ends the program as ever.
TEST(SyncBetweenComputersTest, AFolderTooDeepForItsManifestKeepsSyncingTheRestAndStops) {
    TemplateAccount shared("too-deep");
    auto& [service, root, account, folder] = shared;
    Computer a(service, root, "a", "02aa00000001", account);
    ASSERT_TRUE(a.waitForLine("subscribed "));
    openTemplate(a, folder);
    a.run("mkdir " + folder + " /copied");
    const std::string deep = "8c3d4e5f-6a7b-4c8d-9e0f-a1b2c3d4e5f6";
    a.run(std::string("add ") + deep + " Deep - " + kSyncFolderType);
    a.run("copy " + folder + " " + deep);
    const std::string local = mountedAt(a, deep);
    ASSERT_FALSE(local.empty());

    // Made in the tree as the drive makes folders: the mirror takes no part too deep from the
    // local folder.
    std::string levels;
    for (int level = 1; level <= 70; ++level) {
        levels += "/l" + std::to_string(level);
        a.run("mkdir " + deep + " " + levels);
    }
    put(local, "/top.txt", "at the top");
    EXPECT_TRUE(eventually([&] { return serverLists(a, deep, "/top.txt"); }));
    EXPECT_TRUE(serverLists(a, deep, "/l1/l2"));
    EXPECT_TRUE(a.waitForLine("M13 " + deep));
    EXPECT_EQ(a.finish(), 0);
    EXPECT_EQ(std::count(a.printed().begin(), a.printed().end(), "M13 " + deep), 1);
}

// A file edited while a mirrored folder's start-up scan runs (held by a slow upload of a file made
// while the computer was stopped) reaches the server once the scan is over.
TEST(SyncBetweenComputersTest, AnEditMadeDuringTheStartUpScanReachesTheServer) {
    TemplateAccount shared("edit-during-scan");
    auto& [service, root, account, folder] = shared;
    const std::string synced = "9d4e5f6a-7b8c-4d9e-8f0a-b1c2d3e4f5a6";
    std::string local;
    {
        Computer a(service, root, "a", "02aa00000001", account);
        ASSERT_TRUE(a.waitForLine("subscribed "));
        openTemplate(a, folder);
        a.run("mkdir " + folder + " /copied");
        a.run(std::string("add ") + synced + " Synced - " + kSyncFolderType);
        a.run("copy " + folder + " " + synced);
        local = mountedAt(a, synced);
        ASSERT_FALSE(local.empty());
        put(local, "/f.txt", "first");
        ASSERT_TRUE(eventually([&] { return lists(a, synced, "/f.txt"); }));
        EXPECT_EQ(a.finish(), 0);
    }
    put(local, "/new.txt", "made while the computer was stopped");

    const auto uploads = [&] {
        const std::vector<std::string> lines = service.receivedLines(0, "");
        return std::count_if(lines.begin(), lines.end(),
                             [](const std::string& line) { return line.rfind("PUT:", 0) == 0; });
    };
    const auto before = uploads();
    service.hookDelay("PUT", 3);
    Computer again(service, root, "a", "02aa00000001", account);
    ASSERT_TRUE(again.waitForLine("subscribed "));
    EXPECT_EQ(mountedAt(again, synced), local);
    ASSERT_TRUE(eventually([&] { return uploads() > before; }));
    put(local, "/f.txt", "edited during the scan");
    EXPECT_TRUE(eventually(again, "server " + synced, "server /f.txt ", {"server /f.txt 22"}));
    EXPECT_TRUE(serverLists(again, synced, "/new.txt"));
    EXPECT_EQ(again.finish(), 0);
}

// Two mirrored folders of one name on one computer, started again in the other order by a new
// process of that computer: each keeps its local folder, and neither's files reach the other
// folder on the server.
TEST(SyncBetweenComputersTest, SameNamedMirroredFoldersKeepTheirLocalFoldersWhenStartedAgainInTheOtherOrder) {
    TemplateAccount shared("same-named");
    auto& [service, root, account, folder] = shared;
    const std::vector<std::string> uuids = {"6a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3",
                                            "7b2c3d4e-5f6a-4b7c-9d8e-9fa0b1c2d3e4"};
    std::map<std::string, std::string> locals;
    {
        Computer a(service, root, "a", "02aa00000001", account);
        ASSERT_TRUE(a.waitForLine("subscribed "));
        openTemplate(a, folder);
        a.run("mkdir " + folder + " /copied");
        for (const std::string& uuid : uuids) {
            a.run("add " + uuid + " Docs - " + kSyncFolderType);
            a.run("copy " + folder + " " + uuid);
        }
        for (const std::string& uuid : uuids) {
            locals[uuid] = mountedAt(a, uuid);
            ASSERT_FALSE(locals[uuid].empty());
            put(locals[uuid], "/" + uuid + ".txt", "written in " + uuid);
        }
        ASSERT_NE(locals[uuids[0]], locals[uuids[1]]);
        for (const std::string& uuid : uuids)
            ASSERT_TRUE(eventually([&] { return serverLists(a, uuid, "/" + uuid + ".txt"); }));
        EXPECT_EQ(a.finish(), 0);
    }

    Computer again(service, root, "a", "02aa00000001", account);
    ASSERT_TRUE(again.waitForLine("subscribed "));
    for (auto uuid = uuids.rbegin(); uuid != uuids.rend(); ++uuid)
        EXPECT_EQ(mountedAt(again, *uuid), locals[*uuid]);
    settle(service);
    for (const std::string& uuid : uuids) {
        const std::string& other = uuid == uuids[0] ? uuids[1] : uuids[0];
        EXPECT_TRUE(serverLists(again, uuid, "/" + uuid + ".txt"));
        EXPECT_FALSE(serverLists(again, uuid, "/" + other + ".txt"));
        EXPECT_FALSE(fs::exists(fs::path(locals[uuid]) / (other + ".txt")));
    }
    EXPECT_EQ(again.finish(), 0);
}

// One script of the table: A makes `setup` and both computers take it; then A acts, and more
// than a second later (in whole seconds of the files' times) B acts, before either heard of the
// other's action. Each script works in a folder of its own. Afterwards, each content of `kept`
// lies in a file whose path begins with the given prefix, and no content of `gone` is left.
struct Script {
    const char* name;
    std::function<void(const fs::path&)> setup, onA, onB;
    std::vector<std::pair<std::string, std::string>> kept;  // (path prefix, content)
    std::vector<std::string> gone;
    const char* knownOnline = nullptr;  // a fault of another part this script shows: skipped
    const char* knownOffline = nullptr;
};

const std::vector<Script>& scripts() {
    static const std::vector<Script> table = {
        {"a file created",
         [](const fs::path&) {},
         [](const fs::path& l) { put(l, "/s1/new.txt", "s1 new"); },
         [](const fs::path&) {},
         {{"/s1/new.txt", "s1 new"}},
         {}},
        {"a file changed on the other computer",
         [](const fs::path& l) { put(l, "/s2/f.txt", "s2 first"); },
         [](const fs::path&) {},
         [](const fs::path& l) { put(l, "/s2/f.txt", "s2 changed on b"); },
         {{"/s2/f.txt", "s2 changed on b"}},
         {"s2 first"}},
        {"a file renamed",
         [](const fs::path& l) { put(l, "/s3/old.txt", "s3 renamed"); },
         [](const fs::path& l) { move(l, "/s3/old.txt", "/s3/new.txt"); },
         [](const fs::path&) {},
         {{"/s3/new.txt", "s3 renamed"}},
         {}},
        {"files moved into and out of a folder",
         [](const fs::path& l) {
             put(l, "/s4/in.txt", "s4 in");
             put(l, "/s4/sub/out.txt", "s4 out");
         },
         [](const fs::path&) {},
         [](const fs::path& l) {
             move(l, "/s4/in.txt", "/s4/sub/in.txt");
             move(l, "/s4/sub/out.txt", "/s4/out.txt");
         },
         {{"/s4/sub/in.txt", "s4 in"}, {"/s4/out.txt", "s4 out"}},
         {}},
        {"a folder and its subfolder renamed",
         [](const fs::path& l) { put(l, "/s5/P/C/f.txt", "s5 deep"); },
         [](const fs::path& l) {
             move(l, "/s5/P", "/s5/Q");
             move(l, "/s5/Q/C", "/s5/Q/C2");
         },
         [](const fs::path&) {},
         {{"/s5/Q/C2/f.txt", "s5 deep"}},
         {}},
        {"a folder deleted while the other edits inside it",
         [](const fs::path& l) {
             put(l, "/s6/d/f.txt", "s6 first");
             put(l, "/s6/d/g.txt", "s6 untouched");
         },
         [](const fs::path& l) { fs::remove_all(l / "s6/d"); },
         [](const fs::path& l) { put(l, "/s6/d/f.txt", "s6 edited after the deletion"); },
         {{"/s6/d/f.txt", "s6 edited after the deletion"}},
         {"s6 first", "s6 untouched"}},
        {"one name created on both",
         [](const fs::path& l) { fs::create_directories(l / "s7"); },
         [](const fs::path& l) { put(l, "/s7/notes.txt", "s7 from a"); },
         [](const fs::path& l) { put(l, "/s7/notes.txt", "s7 from b"); },
         {{"/s7/notes.txt", "s7 from b"}, {"/s7/notes (conflict ", "s7 from a"}},
         {}},
        {"a file from before 1970 changed on the other computer",
         [](const fs::path& l) { putBefore1970(l, "/s8/old.txt", "s8 from 1969"); },
         [](const fs::path&) {},
         [](const fs::path& l) { put(l, "/s8/old.txt", "s8 changed on b"); },
         {{"/s8/old.txt", "s8 changed on b"}},
         {"s8 from 1969"}},
        {"a file from before 1970 changed on its own computer",
         [](const fs::path& l) { putBefore1970(l, "/s9/old.txt", "s9 from 1969"); },
         [](const fs::path& l) { put(l, "/s9/old.txt", "s9 changed on a"); },
         [](const fs::path&) {},
         {{"/s9/old.txt", "s9 changed on a"}},
         {"s9 from 1969"}},
    };
    return table;
}

// Runs every script of the table at once, with B online throughout or stopped from before the
// scripts' actions until after them.
void runScripts(bool offline, const std::string& rootName) {
    TemplateAccount shared(rootName);
    const fs::path aLocal = shared.root.path() / "a-folder";
    const fs::path bLocal = shared.root.path() / "b-folder";
    fs::create_directories(aLocal);
    fs::create_directories(bLocal);
    std::vector<const Script*> run;
    for (const Script& script : scripts()) {
        const char* known = offline ? script.knownOffline : script.knownOnline;
        if (known == nullptr) {
            run.push_back(&script);
        } else {
            std::cout << "[ SKIPPED  ] script \"" << script.name << "\" (" << (offline ? "offline" : "online")
                      << "): " << known << std::endl;
        }
    }
    const std::unique_ptr<Computer> a = startMirroring(shared, "a", "02aa00000001", aLocal);
    std::unique_ptr<Computer> b = startMirroring(shared, "b", "02bb00000002", bLocal);
    for (const Script* script : run) script->setup(aLocal);
    std::string state;
    ASSERT_TRUE(converged(*a, *b, shared.folder, aLocal, bLocal, 2 * kPatience, state)) << state;
    settle(shared.service);

    if (offline) {
        EXPECT_EQ(b->finish(), 0);
        b.reset();
    } else {
        // A's patch is held 4 s: B acts before it hears of A's action.
        shared.service.hookDelay("USER-BROADCAST", 4, 1, "sync");
    }
    for (const Script* script : run) script->onA(aLocal);
    std::this_thread::sleep_for(1100ms);
    for (const Script* script : run) script->onB(bLocal);
    if (offline) {
        // A's changes reach the server before B is back.
        const std::map<std::string, std::string> items = localItems(aLocal);
        ASSERT_TRUE(eventually([&] {
            return treeListing(a->lines("server " + shared.folder, "server "), items) ==
                   treeListing(a->lines("list " + shared.folder, "entry "), items);
        }));
        b = startMirroring(shared, "b", "02bb00000002", bLocal);
    }

    ASSERT_TRUE(converged(*a, *b, shared.folder, aLocal, bLocal, 2 * kPatience, state)) << state;
    const std::map<std::string, std::string> items = localItems(aLocal);
    for (const Script* script : run) {
        SCOPED_TRACE(script->name);
        for (const auto& [prefix, content] : script->kept) {
            EXPECT_TRUE(std::any_of(
                items.begin(), items.end(),
                [&](const auto& item) { return item.first.rfind(prefix, 0) == 0 && item.second == content; }))
                << "\"" << content << "\" is not in " << prefix << "\n"
                << state;
        }
        for (const std::string& content : script->gone) {
            EXPECT_TRUE(std::none_of(items.begin(), items.end(),
                                     [&](const auto& item) { return item.second == content; }))
                << "\"" << content << "\" is still there";
        }
    }
    EXPECT_EQ(a->finish(), 0);
    EXPECT_EQ(b->finish(), 0);
}

TEST(SyncBetweenComputersTest, ScriptsOnTwoComputersOnlineConverge) {
    runScripts(false, "scripts-online");
}

TEST(SyncBetweenComputersTest, ScriptsWithOneComputerOfflineConverge) {
    runScripts(true, "scripts-offline");
}

}  // namespace
}  // namespace nimbora::sync_between_computers_test
