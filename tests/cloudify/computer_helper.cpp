// One computer of an account, for the two-computer test (two_computers_test.cpp runs two of them
// against one local service). Its folders come from the environment the test gives it (home,
// application data and cache folders), and its network adapter from the command line, so two of
// them have different machine ids. It signs in with the account configuration installed and runs
// the sync workers: the push channel, the patch broadcaster and the file-manager refresher.
// NIMBORA_TEST_PUSH_TIMEOUT (seconds), when set, shortens the push channel's read time-out.
//
// Usage: cloudify_computer_helper <e-mail> <password hash> <adapter address in hex>
// An e-mail of "-" signs nobody in: the workers are started and wait for a login.
//
// Prints "signed-in <result>", then reads one command a line from standard input and answers
// each with its output and "done <command>". Fields are separated by single spaces.
//
//   add <uuid> <description> <mount point> [<type>]
//                                              a new folder (of the folder type given, else a
//                                              Zededuvi folder), uploaded and broadcast
//   move <uuid> <mount point>                  a newer record with that mount point, uploaded and broadcast
//   remove <uuid>                              the folder removed from the account, uploaded
//   sync                                       synchronise the configuration with the server
//   open <uuid>                                opens the folder's tree ("opened <uuid> <0|1> <block id>")
//   copy <uuid> <to uuid>                      uploads the open tree's manifest, which names its own
//                                              folder, as the server's copy of the folder <to uuid>
//   mount <uuid>                               mounts a mirrored folder as a start does ("mounted <uuid>
//                                              <result> <local folder>"); unmounted at the end
//   mkdir|write|delete <uuid> <path> [<size>]  a local change to an open tree
//   rename <uuid> <path> <new path>            a local rename or move in an open tree
//   settle <uuid> <path> <size>                changes a file's size but not its time (a tie)
//   mirror <uuid> <local folder>               mirrors the open tree with the local folder (the
//                                              mirror's thread follows the folder's changes)
//   commit <uuid>                              uploads the tree's manifest ("committed <0|1>")
//   list <uuid>                                "entry <path> <size>" for each entry, in path order
//   server <uuid>                              "server <path> <size>" for each entry of the server's
//                                              manifest of the folder, in path order
//   stamps <uuid>                              "stamp <path> <entry uuid> <nimboraTime>" for each entry
//   tombstones <uuid>                          "tombstone <entry uuid> <deletion time>", in uuid order
//   records                                    "record <uuid> <state> <removed 0|1> <open 0|1> <mount point>
//                                              <mounted path> <block id>" per record, in uuid order
//   stop                                       the core's stop of the workers ("stopped <running workers>")
//
// Printed at any time: "M15 <uuid>,<uuid>,..." (the folders `CoreMessage::FilesystemListChanged` shows),
// "M12 <uuid> <message>" (a mirror ended), "M13 <uuid>" (a folder too deep for its manifest),
// "M25 <uuid> <mount point>", "merged <uuid>" after a pushed
// manifest was merged, "patched <uuid>" after a pushed patch was applied, and "log <line>" for each
// line of the core's log.
#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/cloudify/SyncThread.h"
#include "core/cloudify/SyncWorkers.h"
#include "core/runtime/CoreFolders.h"
#include "core/runtime/CoreMessages.h"
#include "core/runtime/CoreThreadGroups.h"
#include "core/runtime/GlobalShutdownRegistry.h"
#include "core/runtime/Hex.h"
#include "core/runtime/Log.h"
#include "core/runtime/LoginState.h"
#include "core/runtime/MountRequest.h"
#include "core/runtime/PathText.h"
#include "core/runtime/RunningWorkerCount.h"
#include "core/runtime/SafeSingleton.h"
#include "core/runtime/TimeUtils.h"
#include "core/session/ConfigStore.h"
#include "core/session/FolderRecords.h"
#include "core/session/MachineID.h"
#include "core/session/ProcessStores.h"
#include "core/vfs/AccountConfiguration.h"
#include "core/vfs/MirrorVFS.h"
#include "core/vfs/VirtualFilesystem.h"
#include "tests/cloudify/EngineTestSupport.h"

namespace nimbora {
namespace {

namespace nds = NimboraDataStructures;

ConfigStore& store() {
    return *SafeSingleton<ConfigStore>::instance();
}

std::mutex& outputMutex() {
    static std::mutex mutex;
    return mutex;
}

void say(const std::string& line) {
    std::lock_guard lock(outputMutex());
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

void printFolders(int message, MountedFilesystemMap folders) {
    std::string line = "M" + std::to_string(message) + " ";
    for (const auto& [uuid, record] : folders) line += uuid + ",";
    say(line);
}

void printState(int message, CoreMessageArguments arguments) {
    if (message == CoreMessage::MountFailed) say("M12 " + arguments["uuid"] + " " + arguments["message"]);
    if (message == CoreMessage::FolderTooDeep) say("M13 " + arguments["uuid"]);
    if (message == CoreMessage::MountPointChanged)
        say("M25 " + arguments["uuid"] + " " + arguments["mountPoint"]);
}

// The folders mounted by "mount"; only the command thread and the end of main touch them.
std::vector<std::shared_ptr<VirtualFilesystem>>& mountedFolders() {
    static std::vector<std::shared_ptr<VirtualFilesystem>> mounted;
    return mounted;
}

// Mounts the folder as its mount thread does at a start; a mirrored folder's mount returns once
// its mirror runs.
void mountFolder(const std::string& uuid) {
    FilesystemInfo record;
    if (!store().getFilesystem(uuid, record)) return say("mounted " + uuid + " - -");
    const MountParms parms{record.manifestBlockId, record.manifestKey, record.mountPoint,
                           record.description,     record.uuid,        record.folderType};
    auto tree = std::make_shared<VirtualFilesystem>();
    store().addVirtualFilesystem(uuid, tree);
    const std::int32_t result = tree->mountCloudifiedFolder(tree, parms);
    if (tree->mirror()) mountedFolders().push_back(tree);
    say("mounted " + uuid + " " + std::to_string(result) + " " +
        (tree->mountPoint().empty() ? "-" : tree->mountPoint()));
}

// The mirrors started by "mirror"; only the command thread and the end of main touch them.
std::vector<std::shared_ptr<MirrorVFS>>& mirrors() {
    static std::vector<std::shared_ptr<MirrorVFS>> started;
    return started;
}

void startMirror(VirtualFilesystem& tree, const std::string& folder) {
    tree.setMountPoint(folder);
    tree.setLocalPath(folder);
    // Short ticks: a local change reaches the tree within a second.
    auto mirror =
        std::make_shared<MirrorVFS>(folder, tree, DirWatcherSettings{std::chrono::milliseconds(200)});
    tree.setMirrored(true);
    tree.setMirror(mirror);
    mirror->start();
    mirrors().push_back(std::move(mirror));
}

std::shared_ptr<VirtualFilesystem> openTree(const std::string& uuid) {
    return std::dynamic_pointer_cast<VirtualFilesystem>(store().getVirtualFilesystem(uuid));
}

// The core's log lines go to standard output as "log <line>"; the push channel's subscriptions
// and merges are also printed as "subscribed <machine id>" (the first), "merged <uuid>" and
// "patched <uuid>".
std::atomic<bool> subscribedOnce{false};

void printLogLine(LogLevel /*level*/, std::string_view line) {
    say("log " + std::string(line));
    constexpr std::string_view kMerged = "[sync] Push channel: merged the manifest of folder ";
    constexpr std::string_view kPatched = "[sync] Push channel: applied a patch to folder ";
    if (line.rfind("[sync] Push channel: subscribed", 0) == 0 && !subscribedOnce.exchange(true)) {
        say("subscribed " + currentMachineId());
    } else if (line.rfind(kMerged, 0) == 0) {
        const std::string_view rest = line.substr(kMerged.size());
        say("merged " + std::string(rest.substr(0, rest.find(' '))));
    } else if (line.rfind(kPatched, 0) == 0) {
        const std::string_view rest = line.substr(kPatched.size());
        say("patched " + std::string(rest.substr(0, rest.find(' '))));
    }
}

void printRecords() {
    for (const auto& [uuid, r] : store().getFilesystems()) {
        say("record " + uuid + " " + std::to_string(r.state) + " " + (r.removed ? "1" : "0") + " " +
            (store().getVirtualFilesystem(uuid) ? "1" : "0") + " " + r.mountPoint + " " + r.mountedPath +
            " " + r.manifestBlockId);
    }
}

void openFolder(const std::string& uuid) {
    FilesystemInfo record;
    if (!store().getFilesystem(uuid, record)) return say("opened " + uuid + " 0 -");
    auto tree = std::make_shared<VirtualFilesystem>();
    {
        std::lock_guard lock(tree->treeLock());
        tree->header().uuid = uuid;
        tree->header().folderType = record.folderType;
    }
    const bool opened = tree->openFolderManifest(record);
    std::string blockId;
    {
        std::lock_guard lock(tree->treeLock());
        tree->header().uuid = uuid;
        blockId = tree->header().manifestBlockId;
    }
    store().addVirtualFilesystem(uuid, tree);
    store().setFilesystemMountedPath(uuid, toNarrowString(homeFolderPath("Mounted/" + record.description)));
    setFilesystemStateAndNotify(uuid, FileSystemState_Mounted);
    say("opened " + uuid + " " + (opened ? "1" : "0") + " " + (blockId.empty() ? "-" : blockId));
}

void changeTree(const std::string& command, const std::shared_ptr<VirtualFilesystem>& tree,
                const std::string& path, std::uint64_t size) {
    std::lock_guard lock(tree->treeLock());
    if (command == "delete") {
        tree->deleteEntry(path, true, false);
        return;
    }
    VFSEntryPtr entry = tree->getEntry(path);
    if (!entry) {
        auto fresh = std::make_shared<VFSEntry>();
        if (command == "mkdir") {
            fresh->type = kDirectoryEntry;
            fresh->nlink = 2;
        }
        entry = tree->createEntry(path, command == "mkdir" ? 0755 : 0644, fresh);
    }
    entry->size = size;
    if (command != "settle") tree->markEntryChanged(entry, command);
}

// The entries of a directory table by path: with `stamps`, "<entry uuid> <nimboraTime>", else
// the size.
std::map<std::string, std::string> entriesOf(const VFSDirectoryMap& table, bool stamps) {
    std::map<std::string, std::string> entries;
    for (const auto& [dir, names] : table) {
        for (const auto& [name, entry] : names) {
            if (!entry || entry->name.empty()) continue;
            const std::string directory = dir.spelling();
            entries[(directory == "/" ? "" : directory) + "/" + entry->name] =
                stamps ? entry->uuid + " " + std::to_string(entry->nimboraTime) : std::to_string(entry->size);
        }
    }
    return entries;
}

// "entry <path> <size>" per entry in path order; with `stamps`, "stamp <path> <entry uuid>
// <nimboraTime>" instead.
void listTree(VirtualFilesystem& tree, bool stamps) {
    std::map<std::string, std::string> entries;
    {
        std::lock_guard lock(tree.treeLock());
        entries = entriesOf(tree.directories(), stamps);
    }
    for (const auto& [path, value] : entries) say((stamps ? "stamp " : "entry ") + path + " " + value);
}

// "server <path> <size>" per entry of the server's manifest of `uuid`, in path order.
void listServerManifest(const std::string& uuid) {
    VirtualFilesystem reader;
    VFSDirectoryMap table;
    if (!reader.loadFolderManifest(folderFsid(uuid), uuid, table)) return;
    for (const auto& [path, size] : entriesOf(table, false)) say("server " + path + " " + size);
}

void listTombstones(VirtualFilesystem& tree) {
    const std::map<std::string, std::uint64_t> sorted = [&] {
        const UUIDSyncManager::DeleteList tombstones = tree.uuidSync().copyDeleteList();
        return std::map<std::string, std::uint64_t>(tombstones.begin(), tombstones.end());
    }();
    for (const auto& [uuid, time] : sorted) say("tombstone " + uuid + " " + std::to_string(time));
}

void runCommand(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    words.resize(std::max<std::size_t>(words.size(), 5));
    const std::string& command = words[0];
    const std::string& uuid = words[1];
    const std::string& argument = words[2];
    const std::string& fourth = words[3];
    if (command == "add") {
        FilesystemInfo record = newFilesystemInfo();
        record.uuid = uuid;
        record.description = argument;
        record.mountPoint = fourth;
        record.ownerUUID = store().getUserUuid();
        record.active = true;
        if (!words[4].empty()) record.folderType = std::stoi(words[4]);
        store().addFilesystem(record, true);
    } else if (command == "move") {
        store().setFilesystemMountPoint(uuid, argument);
        store().touchFilesystem(uuid);
        store().syncConfig(nullptr, "", true);
    } else if (command == "remove") {
        removeFilesystemRecord(uuid, true);
    } else if (command == "sync") {
        store().syncConfig(nullptr, "", false);
    } else if (command == "open") {
        openFolder(uuid);
    } else if (command == "mount") {
        mountFolder(uuid);
    } else if (command == "server") {
        listServerManifest(uuid);
    } else if (command == "records") {
        printRecords();
    } else if (command == "stop") {
        test::stopEngineWorkers();
        say("stopped " + std::to_string(runningWorkerCount()));
    } else if (const auto tree = openTree(uuid)) {
        if (command == "commit") say(std::string("committed ") + (tree->commit() ? "1" : "0"));
        if (command == "list" || command == "stamps") listTree(*tree, command == "stamps");
        if (command == "tombstones") listTombstones(*tree);
        if (command == "mirror") startMirror(*tree, argument);
        if (command == "copy") store().uploadManifest(argument, tree->buildManifest().bytes, true);
        if (command == "rename") {
            std::lock_guard lock(tree->treeLock());
            tree->renameEntry(argument, fourth);
        }
        if (command == "mkdir" || command == "write" || command == "delete" || command == "settle")
            changeTree(command, tree, argument, fourth.empty() ? 0 : std::stoull(fourth));
    }
    say("done " + command);
}

}  // namespace
}  // namespace nimbora

int main(int argc, char** argv) {
    using namespace nimbora;
    // The workers' threads are detached: one may still be ending (its connection's TLS state
    // going) while main returns, so OpenSSL's exit handler must not free what they use.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <e-mail> <password hash> <adapter address in hex>\n", argv[0]);
        return 2;
    }
    const std::string adapter = hexDecode(argv[3]);
    setAdapterAddressSource([adapter] { return std::vector<std::string>{adapter}; });
    createProcessStores();
    installAccountConfiguration();
    setLogSink(printLogLine);
    setCoreFSCallBack(printFolders);
    setCoreStateCallBack(printState);

    if (std::string(argv[1]) != "-") {
        const int result = store().signIn(argv[1], argv[2], "");
        say("signed-in " + std::to_string(result));
        if (result != kSignedIn) return 1;
        loginStateRegistration()->get()->setLoggedIn();
    }

    if (const char* timeout = std::getenv("NIMBORA_TEST_PUSH_TIMEOUT")) {
        setPushReadTimeoutForTesting(std::atoi(timeout));
    }
    if (!startSyncWorkers()) return 1;
    // A worker counts itself once its thread runs: a stop before that would not wait for it.
    const auto counted = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (runningWorkerCount() < 3 && std::chrono::steady_clock::now() < counted) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    say("started");
    for (std::string line; std::getline(std::cin, line);) {
        if (!line.empty()) runCommand(line);
    }
    for (const auto& mirror : mirrors()) mirror->stop();
    for (const auto& tree : mountedFolders()) tree->unmount(false);
    test::stopEngineWorkers();
    return 0;
}
