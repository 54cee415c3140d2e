// Two computers of one account against the local service over TLS: two processes of
// cloudify_computer_helper, each with its own home, application data and cache folders and its
// own network adapter, each running the sync workers (push channel, patch broadcaster,
// file-manager refresher), some mirroring a local folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/blockstore/RecordEncryption.h"
#include "core/model/DataStructures.pb.h"
#include "core/model/MessageCodec.h"
#include "core/runtime/Hex.h"
#include "core/session/FolderRecords.h"
#include "core/session/InitialManifests.h"
#include "core/vfs/ConfigurationMerge.h"
#include "tests/cloudify/TwoComputers.h"
#include "tests/support/core/ChildProcess.h"
#include "tests/support/core/TempDir.h"
#include "tests/support/service/LocalService.h"

namespace nimbora {
namespace two_computers_test {

using namespace std::chrono_literals;
using namespace two_computers;
using test::ChildProcess;
using test::LocalService;
using test::readFile;
using test::SeededAccount;
using test::TempDir;
using test::TranscriptConnection;
using test::TranscriptLine;
using test::writeFile;

std::int64_t modifiedSecond(const std::filesystem::path& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? status.st_mtim.tv_sec : -1;
}

TEST(TwoComputersTest, FoldersRecordsAndManifestsReachTheOtherComputer) {
    TemplateAccount shared("two-computers");
    auto& [service, root, account, templateUuid] = shared;
    Computer a(service, root, "a", "02aa00000001", account);
    Computer b(service, root, "b", "02bb00000002", account);
    ASSERT_TRUE(a.waitForLine("subscribed "));
    ASSERT_TRUE(b.waitForLine("subscribed "));
    // Each computer has its own machine id.
    EXPECT_NE(a.firstLine("subscribed "), b.firstLine("subscribed "));

    // Both signed in; the configuration lists the template: one folder, the same on both, opened
    // from its seeded block.
    const std::string blockId(initial_manifests::kTemplateFolder.blockId);
    const std::string aTemplate =
        "record " + templateUuid + " 0 0 0 " + a.home() + "/Nimbora/New Folder  " + blockId;
    const std::string bTemplate =
        "record " + templateUuid + " 0 0 0 " + b.home() + "/Nimbora/New Folder  " + blockId;
    EXPECT_TRUE(eventually(a, "records", "record ", {aTemplate}));
    EXPECT_TRUE(eventually(b, "records", "record ", {bTemplate}));
    EXPECT_EQ(a.lines("open " + templateUuid, "opened "),
              std::vector<std::string>{"opened " + templateUuid + " 1 " + blockId});
    EXPECT_EQ(b.lines("open " + templateUuid, "opened "),
              std::vector<std::string>{"opened " + templateUuid + " 1 " + blockId});

    // A adds a folder (upload, broadcast): B's records show it (`CoreMessage::FilesystemListChanged`), at B's
    // own path.
    const std::string folder = "33333333-3333-4333-8333-333333333333";
    std::size_t from = b.mark();
    a.run("add " + folder + " Projects " + a.home() + "/Nimbora/Projects");
    EXPECT_TRUE(b.waitFor(
        [&](const std::string& line) {
            return line.rfind("M15 ", 0) == 0 && line.find(folder) != std::string::npos;
        },
        from));
    b.run("open " + folder);
    const std::string mountedPath = b.home() + "/Mounted/Projects";
    const std::string opened =
        "record " + folder + " 1 0 1 " + b.home() + "/Nimbora/Projects " + mountedPath + " ";
    EXPECT_TRUE(eventually(b, "records", "record " + folder, {opened}));

    // A newer record with another mount point, of a folder B has open: `CoreMessage::MountPointChanged`;
    // folder, mounted path and state unchanged.
    from = b.mark();
    a.run("move " + folder + " " + a.home() + "/Elsewhere/Projects");
    EXPECT_TRUE(b.waitForLine("M25 " + folder + " " + b.home() + "/Elsewhere/Projects", from));
    EXPECT_EQ(b.lines("records", "record " + folder),
              std::vector<std::string>{"record " + folder + " 1 0 1 " + b.home() + "/Elsewhere/Projects " +
                                       mountedPath + " "});

    // A removes the folder B has open: after B's next sync its tree is closed, its record in
    // state 5 and gone from `CoreMessage::FilesystemListChanged`.
    a.run("remove " + folder);
    const std::vector<std::string> synced = b.run("sync");
    EXPECT_EQ(b.lines("records", "record " + folder),
              std::vector<std::string>{"record " + folder + " 5 1 0 " + b.home() + "/Elsewhere/Projects " +
                                       mountedPath + " "});
    std::string lastFolders;
    for (const std::string& line : synced) {
        if (line.rfind("M15 ", 0) == 0) lastFolders = line;
    }
    EXPECT_EQ(lastFolders, "M15 " + templateUuid + ",");

    // A commits a manifest with new, changed and deleted entries: B's tree merges it, deletions
    // too, and a tie keeps B's entry.
    for (const char* change :
         {"mkdir %s /docs", "write %s /docs/a.txt 10", "write %s /b.txt 20", "write %s /d.txt 40"}) {
        std::string command(change);
        command.replace(command.find("%s"), 2, templateUuid);
        a.run(command);
    }
    EXPECT_EQ(a.lines("commit " + templateUuid, "committed "), std::vector<std::string>{"committed 1"});
    EXPECT_TRUE(eventually(b, "list " + templateUuid, "entry ",
                           {"entry /b.txt 20", "entry /d.txt 40", "entry /docs 0", "entry /docs/a.txt 10"}));
    b.run("settle " + templateUuid + " /b.txt 99");
    a.run("write " + templateUuid + " /docs/a.txt 11");
    a.run("write " + templateUuid + " /c.txt 30");
    a.run("delete " + templateUuid + " /d.txt");
    EXPECT_EQ(a.lines("commit " + templateUuid, "committed "), std::vector<std::string>{"committed 1"});
    EXPECT_TRUE(eventually(b, "list " + templateUuid, "entry ",
                           {"entry /b.txt 99", "entry /c.txt 30", "entry /docs 0", "entry /docs/a.txt 11"}));
    EXPECT_EQ(a.finish(), 0);
    EXPECT_EQ(b.finish(), 0);
}

TEST(TwoComputersTest, MirroredFoldersFollowEachOtherAndAMissingFolderStopsItsMirror) {
    TemplateAccount shared("two-mirrors");
    auto& [service, root, account, folder] = shared;
    const std::filesystem::path aLocal = root.path() / "a-folder";
    const std::filesystem::path bLocal = root.path() / "b-folder";
    const auto startComputer = [&](const std::string& name, const std::string& adapterHex,
                                   const std::filesystem::path& local) {
        auto computer = std::make_unique<Computer>(service, root, name, adapterHex, account);
        EXPECT_TRUE(computer->waitForLine("subscribed "));
        EXPECT_TRUE(eventually([&] { return !computer->lines("records", "record " + folder).empty(); }));
        const std::vector<std::string> opened = computer->lines("open " + folder, "opened ");
        EXPECT_TRUE(opened.size() == 1 && opened[0].rfind("opened " + folder + " 1 ", 0) == 0) << opened[0];
        computer->run("mirror " + folder + " " + local.string());
        return computer;
    };
    std::filesystem::create_directories(aLocal);
    std::filesystem::create_directories(bLocal);
    std::unique_ptr<Computer> a = startComputer("a", "02aa00000001", aLocal);
    const std::unique_ptr<Computer> b = startComputer("b", "02bb00000002", bLocal);

    // Files changed in A's folder reach B's with their content and time once A commits.
    const std::filesystem::path staging = root.path() / "staging";
    std::filesystem::create_directories(staging);
    writeFile(staging / "report.txt", "quarterly figures");
    const timespec times[2] = {{1600000000, 0}, {1600000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (staging / "report.txt").c_str(), times, 0), 0);
    std::filesystem::rename(staging / "report.txt", aLocal / "report.txt");
    writeFile(aLocal / "kept.txt", "stays everywhere");
    EXPECT_TRUE(
        eventually([&] { return lists(*a, folder, "/report.txt") && lists(*a, folder, "/kept.txt"); }));
    EXPECT_EQ(a->lines("commit " + folder, "committed "), std::vector<std::string>{"committed 1"});
    EXPECT_TRUE(eventually([&] {
        return modifiedSecond(bLocal / "report.txt") == 1600000000 &&
               contentOf(bLocal / "report.txt") == "quarterly figures" &&
               contentOf(bLocal / "kept.txt") == "stays everywhere";
    }));

    // A delete arrives.
    std::filesystem::remove(aLocal / "report.txt");
    EXPECT_TRUE(eventually([&] { return !lists(*a, folder, "/report.txt"); }));
    EXPECT_EQ(a->lines("commit " + folder, "committed "), std::vector<std::string>{"committed 1"});
    EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(bLocal / "report.txt"); }));

    // A's folder renamed away while A is stopped: its mirror ends with `CoreMessage::MountFailed` at the
    // restart, and what A sends afterwards leaves B's folder whole.
    EXPECT_EQ(a->finish(), 0);
    a.reset();
    std::filesystem::rename(aLocal, root.path() / "a-folder renamed away");
    a = startComputer("a", "02aa00000001", aLocal);
    EXPECT_TRUE(a->waitForLine("M12 " + folder + " "));
    const std::size_t from = b->mark();
    EXPECT_EQ(a->lines("commit " + folder, "committed "), std::vector<std::string>{"committed 1"});
    EXPECT_TRUE(b->waitForLine("merged " + folder, from));
    EXPECT_EQ(readFile(bLocal / "kept.txt"), "stays everywhere");
    EXPECT_EQ(a->finish(), 0);
    EXPECT_EQ(b->finish(), 0);
}

// The position of the first line read so far that begins with `prefix`; the number of lines
// read when none does.
std::size_t positionOf(const Computer& computer, const std::string& prefix) {
    const std::vector<std::string>& lines = computer.printed();
    return static_cast<std::size_t>(
        std::find_if(lines.begin(), lines.end(),
                     [&](const std::string& line) { return line.rfind(prefix, 0) == 0; }) -
        lines.begin());
}

bool beginsWith(const std::string& text, const std::string& prefix) {
    return text.rfind(prefix, 0) == 0;
}

TEST(TwoComputersTest, DroppedPushConnectionsAreRetriedEveryTwoSecondsAndCaughtUpAfterwards) {
    TemplateAccount shared("two-renewals");
    auto& [service, root, account, folder] = shared;
    Computer a(service, root, "a", "02aa00000001", account);
    Computer b(service, root, "b", "02bb00000002", account);
    ASSERT_TRUE(a.waitForLine("subscribed "));
    ASSERT_TRUE(b.waitForLine("subscribed "));
    openTemplate(a, folder);
    openTemplate(b, folder);

    // Both push connections dropped, and the next six subscriptions refused: each computer tries
    // again every 2 s until the service takes it. A changes the folder meanwhile.
    const int since = service.lastConnectionId();
    std::map<int, std::size_t> apiMark;  // lines each API connection had received so far
    for (const TranscriptConnection& connection : service.transcripts(0, "api")) {
        apiMark[connection.id] = connection.texts("in").size();
    }
    const std::size_t from = b.mark();
    const std::size_t fromA = a.mark();
    service.hookFail("USER-SUB", 6, "error", "sync");
    const auto dropped = std::chrono::steady_clock::now();
    service.admin({{"cmd", "close-connections"}, {"user", account.uuid}, {"role", "sync"}});
    EXPECT_TRUE(eventually([&] { return service.admin({{"cmd", "state"}}).at("subscribers").empty(); }));
    a.run("write " + folder + " /while-away.txt 12");
    EXPECT_EQ(a.lines("commit " + folder, "committed "), std::vector<std::string>{"committed 1"});
    EXPECT_TRUE(b.waitForLine("log [sync] Push channel: subscribed (subscription 2)", from));
    EXPECT_TRUE(a.waitForLine("log [sync] Push channel: subscribed (subscription 2)", fromA));
    // At least two refusals and their 2 s pauses came first.
    EXPECT_GE(std::chrono::steady_clock::now() - dropped, 3900ms);
    std::size_t subscriptions = 0;
    std::size_t refusals = 0;
    for (const TranscriptConnection& connection : service.transcripts(since, "sync")) {
        for (std::size_t i = 0; i < connection.lines.size(); ++i) {
            const TranscriptLine& line = connection.lines[i];
            if (line.direction != "in" || !beginsWith(line.text, "USER-SUB:")) continue;
            ++subscriptions;
            std::size_t reply = i + 1;
            while (reply < connection.lines.size() && connection.lines[reply].direction != "out") ++reply;
            refusals += reply < connection.lines.size() && connection.lines[reply].text == "ERROR" ? 1 : 0;
        }
    }
    EXPECT_EQ(refusals, 6u);
    EXPECT_EQ(subscriptions, 8u);

    // The renewed subscription is followed by a catch-up, which brings A's change.
    EXPECT_TRUE(b.waitForLine("log [sync] Push channel: catching up", from));
    EXPECT_TRUE(eventually([&] { return lists(b, folder, "/while-away.txt"); }));
    std::vector<std::string> sent;  // on the API connections since the drop
    for (const TranscriptConnection& connection : service.transcripts(0, "api")) {
        const std::vector<std::string> lines = connection.texts("in");
        sent.insert(sent.end(), lines.begin() + static_cast<std::ptrdiff_t>(apiMark[connection.id]),
                    lines.end());
    }
    EXPECT_TRUE(std::any_of(sent.begin(), sent.end(),
                            [](const std::string& l) { return beginsWith(l, "CONFIG-GET:"); }));
    EXPECT_TRUE(std::any_of(sent.begin(), sent.end(),
                            [](const std::string& l) { return beginsWith(l, "FS-GET-MANIFEST:"); }));
    EXPECT_EQ(a.finish(), 0);
    EXPECT_EQ(b.finish(), 0);
}

TEST(TwoComputersTest, KeepAlivesHoldTheSubscriptionAndSilenceRenewsItWithACatchUp) {
    TemplateAccount shared("two-silences");
    auto& [service, root, account, folder] = shared;
    Computer b(service, root, "b", "02bb00000002", account, {"NIMBORA_TEST_PUSH_TIMEOUT=2"});
    ASSERT_TRUE(b.waitForLine("subscribed "));
    const std::size_t from = b.mark();

    // Keep-alives every 0.5 s within B's 2 s time-out: over 5 s the first subscription holds.
    std::this_thread::sleep_for(5s);
    b.run("records");
    EXPECT_EQ(positionOf(b, "log [sync] Push channel: subscribed (subscription 2)"), b.printed().size());

    // Keep-alives every 30 s: B's read times out, it subscribes again and catches up; the first
    // subscription had no catch-up.
    service.admin({{"cmd", "set-alive-interval"}, {"seconds", 30}});
    EXPECT_TRUE(b.waitForLine("log [sync] Push channel: subscribed (subscription 2)", from));
    EXPECT_TRUE(b.waitForLine("log [sync] Push channel: catching up", from));
    EXPECT_GT(positionOf(b, "log [sync] Push channel: catching up"),
              positionOf(b, "log [sync] Push channel: subscribed (subscription 2)"));
    EXPECT_EQ(b.finish(), 0);
}

// The entry uuid and nimboraTime of `path` in the computer's tree; empty when it has none.
std::pair<std::string, std::string> stampOf(Computer& computer, const std::string& folder,
                                            const std::string& path) {
    for (const std::string& line : computer.lines("stamps " + folder, "stamp " + path + " ")) {
        std::istringstream words(line.substr(std::string("stamp " + path + " ").size()));
        std::pair<std::string, std::string> stamp;
        words >> stamp.first >> stamp.second;
        return stamp;
    }
    return {};
}

// How many lines beginning with `word` the service received on connections of `role`.
std::size_t received(const LocalService& service, const std::string& role, const std::string& word) {
    const std::vector<std::string> lines = service.receivedLines(0, role);
    return static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& line) { return beginsWith(line, word); }));
}

// Waits until the service has received no broadcast and no manifest for 5 s (beyond the patch
// broadcaster's quiet period and round): what opening the folders sent has gone.
void settle(const LocalService& service) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    std::size_t sent = 0;
    auto quietSince = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < deadline) {
        const std::size_t now =
            received(service, "sync", "USER-BROADCAST:") + received(service, "api", "FS-PUT-MANIFEST:");
        if (now != sent) {
            sent = now;
            quietSince = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - quietSince >= 5s) {
            return;
        }
        std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "the service never went quiet";
}

TEST(TwoComputersTest, TreeChangesGoOutAsPatchesAndThenAsTheManifest) {
    TemplateAccount shared("two-patches");
    auto& [service, root, account, folder] = shared;
    Computer a(service, root, "a", "02aa00000001", account);
    Computer b(service, root, "b", "02bb00000002", account);
    ASSERT_TRUE(a.waitForLine("subscribed "));
    ASSERT_TRUE(b.waitForLine("subscribed "));
    openTemplate(a, folder);
    openTemplate(b, folder);

    settle(service);

    // A creates a file: on B as a patch (the first patch of a folder goes at the next round, about
    // a second), before A's manifest; then A's manifest is pushed and merged.
    const std::size_t manifests = received(service, "api", "FS-PUT-MANIFEST:");
    const auto created = std::chrono::steady_clock::now();
    a.run("write " + folder + " /new.txt 5");
    ASSERT_TRUE(eventually([&] { return lists(b, folder, "/new.txt"); }));
    EXPECT_LT(std::chrono::steady_clock::now() - created, 10s);  // about 1 s, with a generous margin
    EXPECT_EQ(received(service, "api", "FS-PUT-MANIFEST:"), manifests);
    std::size_t from = b.mark();
    EXPECT_TRUE(eventually([&] { return received(service, "api", "FS-PUT-MANIFEST:") > manifests; }));
    EXPECT_TRUE(b.waitForLine("merged " + folder, from));
    const std::optional<std::string> withNewFile = service.manifest(folderFsid(folder));
    ASSERT_TRUE(withNewFile);

    // A deletes it: gone on B, with a tombstone of A's time; A's older version pushed again is
    // refused.
    const std::string uuid = stampOf(a, folder, "/new.txt").first;
    ASSERT_FALSE(uuid.empty());
    a.run("delete " + folder + " /new.txt");
    EXPECT_TRUE(eventually([&] { return !lists(b, folder, "/new.txt"); }));
    const std::vector<std::string> tombstone = a.lines("tombstones " + folder, "tombstone " + uuid + " ");
    ASSERT_EQ(tombstone.size(), 1u);
    EXPECT_TRUE(eventually(b, "tombstones " + folder, "tombstone " + uuid + " ", tombstone));
    from = b.mark();
    service.pushToSubscribers(account.uuid, "FS-UPDATED:" + folderFsid(folder) + ":" +
                                                std::to_string(withNewFile->size()) + "\n" + *withNewFile);
    EXPECT_TRUE(b.waitForLine("merged " + folder, from));
    EXPECT_FALSE(lists(b, folder, "/new.txt"));
    EXPECT_FALSE(lists(a, folder, "/new.txt"));

    // A changes an entry and the service holds its patch 4 s; B changes the entry later: both end
    // with B's version, A's held patch refused on B.
    a.run("write " + folder + " /shared.txt 1");
    EXPECT_TRUE(eventually([&] { return lists(b, folder, "/shared.txt"); }));
    const std::size_t broadcasts = received(service, "sync", "USER-BROADCAST:");
    service.hookDelay("USER-BROADCAST", 4, 1, "sync");
    a.run("write " + folder + " /shared.txt 5");
    EXPECT_TRUE(eventually([&] { return received(service, "sync", "USER-BROADCAST:") > broadcasts; }));
    const std::size_t fromA = a.mark();
    from = b.mark();
    b.run("write " + folder + " /shared.txt 7");
    EXPECT_TRUE(a.waitForLine("patched " + folder, fromA));  // B's patch
    EXPECT_TRUE(b.waitForLine("patched " + folder, from));   // A's held one, afterwards
    EXPECT_TRUE(eventually(a, "list " + folder, "entry /shared.txt", {"entry /shared.txt 7"}));
    EXPECT_TRUE(eventually(b, "list " + folder, "entry /shared.txt", {"entry /shared.txt 7"}));
    EXPECT_EQ(stampOf(a, folder, "/shared.txt"), stampOf(b, folder, "/shared.txt"));
    EXPECT_EQ(a.finish(), 0);
    EXPECT_EQ(b.finish(), 0);
}

TEST(TwoComputersTest, AFileChangedEveryOneAndAHalfSecondsGoesOutInPatchesAboutSevenSecondsApart) {
    TemplateAccount shared("two-streams");
    auto& [service, root, account, folder] = shared;
    Computer a(service, root, "a", "02aa00000001", account);
    ASSERT_TRUE(a.waitForLine("subscribed "));
    openTemplate(a, folder);

    // The service's transcript, polled while A changes /busy.txt every 1.5 s for 20 s and for a
    // while after: when each "USER-BROADCAST:" and each "FS-PUT-MANIFEST:" arrived.
    const std::size_t broadcastsBefore = received(service, "sync", "USER-BROADCAST:");
    const std::size_t manifestsBefore = received(service, "api", "FS-PUT-MANIFEST:");
    using Clock = std::chrono::steady_clock;
    std::vector<Clock::time_point> broadcasts;
    std::vector<Clock::time_point> manifests;
    const auto poll = [&] {
        const Clock::time_point now = Clock::now();
        broadcasts.resize(received(service, "sync", "USER-BROADCAST:") - broadcastsBefore, now);
        manifests.resize(received(service, "api", "FS-PUT-MANIFEST:") - manifestsBefore, now);
    };
    const Clock::time_point start = Clock::now();
    Clock::time_point lastChange = start;
    for (int change = 0; change * 1500ms < 20s; ++change) {
        lastChange = Clock::now();
        a.run("write " + folder + " /busy.txt " + std::to_string(change + 1));
        while (Clock::now() < start + (change + 1) * 1500ms) {
            poll();
            std::this_thread::sleep_for(100ms);
        }
    }
    const Clock::time_point deadline = Clock::now() + kPatience;
    while (manifests.empty() && Clock::now() < deadline) {
        poll();
        std::this_thread::sleep_for(100ms);
    }
    std::this_thread::sleep_for(3s);  // no second manifest follows
    poll();

    // One manifest, after the last change; each manifest is followed by its folder-updated
    // broadcast, the other broadcasts are patches.
    ASSERT_EQ(manifests.size(), 1u);
    EXPECT_GT(manifests[0], lastChange);
    std::vector<Clock::time_point> patches;
    for (const Clock::time_point at : broadcasts) {
        if (at < manifests[0]) patches.push_back(at);
    }
    EXPECT_EQ(broadcasts.size(), patches.size() + 1);
    // The first at once, then about every 7 s while the changes go on (never one per change), the
    // last after them.
    ASSERT_GE(patches.size(), 3u);
    EXPECT_LE(patches.size(), 5u);
    for (std::size_t i = 1; i + 1 < patches.size(); ++i) {
        EXPECT_GE(patches[i] - patches[i - 1], 5s) << i;
        EXPECT_LE(patches[i] - patches[i - 1], 12s) << i;
    }
    EXPECT_GT(patches.back(), lastChange);
    EXPECT_EQ(a.finish(), 0);
}

TEST(TwoComputersTest, AStopBeforeTheLoginEndsThePushChannelWithoutAConnection) {
    LocalService service{test::singleProcessArguments()};
    const TempDir root("stop-before-login");
    SeededAccount nobody;
    nobody.email = "-";
    nobody.passwordHash = "-";
    Computer computer(service, root, "a", "02aa00000001", nobody);
    ASSERT_TRUE(computer.waitForLine("started"));
    EXPECT_EQ(computer.lines("stop", "stopped "), std::vector<std::string>{"stopped 0"});
    EXPECT_TRUE(service.transcripts(0, "sync").empty());
    EXPECT_EQ(computer.finish(), 0);
}

// A folder deleted in A's mirrored folder leaves B's local folder with A's patch, not with a later
// full manifest (held here by the service).
TEST(TwoComputersTest, AFolderDeletedOnOneComputerLeavesTheOthersFolderWithThePatch) {
    TemplateAccount shared("two-mirrors-patch");
    auto& [service, root, account, folder] = shared;
    const auto startComputer = [&](const std::string& name, const std::string& adapterHex,
                                   const std::filesystem::path& local) {
        std::filesystem::create_directories(local);
        auto computer = std::make_unique<Computer>(service, root, name, adapterHex, account);
        EXPECT_TRUE(computer->waitForLine("subscribed "));
        EXPECT_TRUE(eventually([&] { return !computer->lines("records", "record " + folder).empty(); }));
        EXPECT_EQ(computer->lines("open " + folder, "opened ").size(), 1u);
        computer->run("mirror " + folder + " " + local.string());
        return computer;
    };
    const std::filesystem::path aLocal = root.path() / "a-folder";
    const std::filesystem::path bLocal = root.path() / "b-folder";
    const std::unique_ptr<Computer> a = startComputer("a", "02aa00000001", aLocal);
    const std::unique_ptr<Computer> b = startComputer("b", "02bb00000002", bLocal);

    std::filesystem::create_directories(aLocal / "d");
    writeFile(aLocal / "d" / "f.txt", "in a folder");
    EXPECT_TRUE(eventually([&] { return lists(*a, folder, "/d/f.txt"); }));
    EXPECT_EQ(a->lines("commit " + folder, "committed "), std::vector<std::string>{"committed 1"});
    ASSERT_TRUE(eventually([&] { return contentOf(bLocal / "d" / "f.txt") == "in a folder"; }));

    // What A's commit and mirror sent has gone, and B has printed all it brought.
    settle(service);
    b->run("list " + folder);
    service.hookDelay("FS-PUT-MANIFEST", 20.0, 5);
    const std::size_t from = b->mark();
    std::filesystem::remove_all(aLocal / "d");
    EXPECT_TRUE(eventually([&] { return !lists(*b, folder, "/d"); }));
    EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(bLocal / "d"); }));
    b->run("list " + folder);  // reads what B printed so far
    for (std::size_t line = from; line < b->printed().size(); ++line) {
        EXPECT_NE(b->printed()[line].rfind("merged " + folder, 0), 0u) << "a full merge came first";
    }
    service.clearHooks();
    EXPECT_EQ(a->finish(), 0);
    EXPECT_EQ(b->finish(), 0);
}

// A computer of the account that opens the template folder and mirrors it with `local`.
std::unique_ptr<Computer> startMirroring(TemplateAccount& shared, const std::string& name,
                                         const std::string& adapterHex, const std::filesystem::path& local) {
    std::filesystem::create_directories(local);
    auto computer = std::make_unique<Computer>(shared.service, shared.root, name, adapterHex, shared.account);
    EXPECT_TRUE(computer->waitForLine("subscribed "));
    openTemplate(*computer, shared.folder);
    computer->run("mirror " + shared.folder + " " + local.string());
    return computer;
}

// Folders removed from A's local folder while A was stopped, and a file in each edited on B
// meanwhile: A's start brings the folders back with B's edits, which stay on B and on the server.
// The start-up scan visits the tree's folders in its table's order, which varies between starts:
// the edits sit one to three levels down, so that a folder is often met before those below it.
TEST(TwoComputersTest, FoldersDeletedWhileStoppedComeBackWithWhatTheOtherComputerEditedInThem) {
    TemplateAccount shared("two-mirrors-restart");
    const std::string& folder = shared.folder;
    const std::filesystem::path aLocal = shared.root.path() / "a-folder";
    const std::filesystem::path bLocal = shared.root.path() / "b-folder";
    std::unique_ptr<Computer> a = startMirroring(shared, "a", "02aa00000001", aLocal);
    const std::unique_ptr<Computer> b = startMirroring(shared, "b", "02bb00000002", bLocal);
    const std::vector<std::string> edited = {"d/f.txt", "e/sub/f.txt", "h/sub/deeper/f.txt"};
    const std::vector<std::string> tops = {"d", "e", "h"};
    const std::string before = "before the edit";
    const std::string after = "edited on the other computer";
    const auto listsEdit = [&](Computer& computer, const std::string& path) {
        return computer.lines("list " + folder, "entry /" + path + " ") ==
               std::vector<std::string>{"entry /" + path + " " + std::to_string(after.size())};
    };

    // The folders appear whole in A's local folder, so that their times are the ones A took up; a
    // file beside them keeps A's local folder from being empty once they are gone.
    writeFile(aLocal / "kept.txt", "stays everywhere");
    const std::filesystem::path staging = shared.root.path() / "staging";
    writeFile(staging / "d" / "g.txt", "never edited");
    for (const std::string& path : edited) writeFile(staging / path, before);
    for (const std::string& top : tops) std::filesystem::rename(staging / top, aLocal / top);
    EXPECT_TRUE(
        eventually([&] { return lists(*a, folder, "/d/g.txt") && lists(*a, folder, "/e/sub/f.txt"); }));
    EXPECT_EQ(a->lines("commit " + folder, "committed "), std::vector<std::string>{"committed 1"});
    for (const std::string& path : edited) {
        ASSERT_TRUE(eventually([&] { return contentOf(bLocal / path) == before; })) << path;
    }

    // B's writes changed its folders' times, which come back to A: A has what B has, and nothing
    // is on its way.
    EXPECT_TRUE(eventually(
        [&] { return a->lines("stamps " + folder, "stamp ") == b->lines("stamps " + folder, "stamp "); }));
    settle(shared.service);

    // A stops; the folders go from A's local folder; B edits the files in place.
    EXPECT_EQ(a->finish(), 0);
    a.reset();
    for (const std::string& top : tops) std::filesystem::remove_all(aLocal / top);
    for (const std::string& path : edited) {
        std::ofstream(bLocal / path, std::ios::binary | std::ios::trunc) << after;
    }
    for (const std::string& path : edited)
        EXPECT_TRUE(eventually([&] { return listsEdit(*b, path); })) << path;
    EXPECT_EQ(b->lines("commit " + folder, "committed "), std::vector<std::string>{"committed 1"});

    // A starts (its tree has B's edits before its mirror scans): the folders come back with them.
    a = startMirroring(shared, "a", "02aa00000001", aLocal);
    for (const std::string& path : edited) {
        EXPECT_TRUE(eventually([&] { return contentOf(aLocal / path) == after; })) << path;
        EXPECT_TRUE(listsEdit(*a, path)) << path;
    }
    // What A sends afterwards leaves them on B.
    const std::size_t fromB = b->mark();
    EXPECT_EQ(a->lines("commit " + folder, "committed "), std::vector<std::string>{"committed 1"});
    EXPECT_TRUE(b->waitForLine("merged " + folder, fromB));
    for (const std::string& path : edited) {
        EXPECT_TRUE(listsEdit(*b, path)) << path;
        EXPECT_EQ(contentOf(bLocal / path), after) << path;
    }

    // The server's manifest holds them: a third computer opens the folder from it.
    Computer c(shared.service, shared.root, "c", "02cc00000003", shared.account);
    ASSERT_TRUE(c.waitForLine("subscribed "));
    openTemplate(c, folder);
    for (const std::string& path : edited) EXPECT_TRUE(listsEdit(c, path)) << path;
    EXPECT_EQ(a->finish(), 0);
    EXPECT_EQ(b->finish(), 0);
    EXPECT_EQ(c.finish(), 0);
}

}  // namespace two_computers_test
}  // namespace nimbora
