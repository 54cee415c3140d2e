// One computer of an account, for the two-computer test (two_computers_test.cpp runs two of them
// against one local service). Its folders come from the environment the test gives it (home,
// application data and cache folders), and its network adapter from the command line, so two of
// them have different machine ids. It signs in with the account configuration installed, then
// subscribes to the account's pushes on a connection of its own and passes each on as the push
// channel does: a manifest pushed for an open folder is merged into it; a user broadcast of a
// changed folder list is merged as the configuration, of another kind makes the configuration
// synchronise again, of an updated folder fetches and merges that folder's manifest.
//
// Usage: vfs_computer_helper <e-mail> <password hash> <adapter address in hex>
//
// Prints "signed-in <result>", then reads one command a line from standard input and answers
// each with its output and "done <command>". Fields are separated by single spaces.
//
//   add <uuid> <description> <mount point>     a new Zededuvi folder, uploaded and broadcast
//   move <uuid> <mount point>                  a newer record with that mount point, uploaded and broadcast
//   remove <uuid>                              the folder removed from the account, uploaded
//   sync                                       synchronise the configuration with the server
//   open <uuid>                                opens the folder's tree ("opened <uuid> <0|1> <block id>")
//   mkdir|write|delete <uuid> <path> [<size>]  a local change to an open tree
//   settle <uuid> <path> <size>                changes a file's size but not its time (a tie)
//   mirror <uuid> <local folder>               mirrors the open tree with the local folder (the
//                                              mirror's thread follows the folder's changes)
//   commit <uuid>                              uploads the tree's manifest ("committed <0|1>")
//   list <uuid>                                "entry <path> <size>" for each entry, in path order
//   records                                    "record <uuid> <state> <removed 0|1> <open 0|1> <mount point>
//                                              <mounted path> <block id>" per record, in uuid order
//
// Printed at any time: "M15 <uuid>,<uuid>,..." (the folders core message 15 shows),
// "M12 <uuid> <message>" (a mirror ended), "M25 <uuid> <mount point>", "merged <uuid>" after a pushed
// manifest was merged and "configuration" after a pushed configuration was handled.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/model/DataStructures.pb.h"
#include "core/model/MessageCodec.h"
#include "core/runtime/CoreFolders.h"
#include "core/runtime/CoreMessages.h"
#include "core/runtime/Hex.h"
#include "core/runtime/LoginState.h"
#include "core/runtime/PathText.h"
#include "core/runtime/SafeSingleton.h"
#include "core/session/AccountKeyDecryption.h"
#include "core/session/ConfigStore.h"
#include "core/session/FolderRecords.h"
#include "core/session/MachineID.h"
#include "core/session/ProcessStores.h"
#include "core/session/ServerConnection.h"
#include "core/vfs/AccountConfiguration.h"
#include "core/vfs/MirrorVFS.h"
#include "core/vfs/VirtualFilesystem.h"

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
    if (message == CoreMessage::MountPointChanged)
        say("M25 " + arguments["uuid"] + " " + arguments["mountPoint"]);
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

// The fields of a push line between its ":"s, empty ones kept.
std::vector<std::string> fieldsOf(const std::string& line) {
    std::vector<std::string> fields(1);
    for (const char c : line) {
        if (c == ':') {
            fields.emplace_back();
        } else {
            fields.back() += c;
        }
    }
    return fields;
}

std::shared_ptr<VirtualFilesystem> openTree(const std::string& uuid) {
    return std::dynamic_pointer_cast<VirtualFilesystem>(store().getVirtualFilesystem(uuid));
}

void mergeManifest(const std::string& uuid, const std::string& body) {
    const auto tree = openTree(uuid);
    if (!tree) return;
    tree->mergeServerManifest(decryptWithAccountKey(uuid, body));
    say("merged " + uuid);
}

void handleBroadcast(const std::string& payload) {
    nds::UserBroadcast broadcast;
    if (!model::parseMessage(broadcast, store().decryptPayload(payload))) return;
    switch (broadcast.type()) {
        case nds::UserBroadcast::FS_ADDED:
        case nds::UserBroadcast::FS_REMOVED:
            store().syncConfig(nullptr, "", false);
            say("configuration");
            break;
        case nds::UserBroadcast::FS_LIST_CHANGED:
            if (!broadcast.has_payload()) return;
            store().syncConfig(nullptr, broadcast.payload(), false);
            say("configuration");
            break;
        case nds::UserBroadcast::FS_UPDATED:
            if (!broadcast.has_fsid() || !openTree(broadcast.fsid())) return;
            if (const std::string body = store().fetchManifest(folderFsid(broadcast.fsid())); !body.empty()) {
                mergeManifest(broadcast.fsid(), body);
            }
            break;
        default:
            break;  // patches belong to the sync engine
    }
}

// The account's pushes, read on a thread of their own until stop.
class PushReader {
  public:
    PushReader() : thread_([this] { run(); }) {}
    ~PushReader() {
        stop_ = true;
        thread_.join();
    }
    PushReader(const PushReader&) = delete;
    PushReader& operator=(const PushReader&) = delete;

    // True once the first subscription was taken.
    bool waitSubscribed() {
        while (!subscribed_ && !failed_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return subscribed_;
    }

  private:
    bool subscribe() {
        for (int attempt = 0; attempt < 50 && !stop_; ++attempt) {
            connection_.close();
            if (connection_.subscribe(store().getUserUuid(), store().getClientInstanceId())) {
                connection_.setReceiveTimeout(1);
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return false;
    }

    bool readPayload(const std::vector<std::string>& fields, std::string& payload) {
        if (fields.size() < 3) return false;
        const long length = std::atol(fields[2].c_str());
        if (length <= 0) return false;
        payload.assign(static_cast<std::size_t>(length), '\0');
        return connection_.readExact(payload.size(), payload.data()) == static_cast<std::int32_t>(length);
    }

    void run() {
        if (!subscribe()) {
            failed_ = true;
            return;
        }
        subscribed_ = true;
        while (!stop_) {
            const std::string line = connection_.readLineWithTimeout();
            const std::vector<std::string> fields = fieldsOf(line);
            std::string payload;
            if (fields[0] == kSockTimeout || fields[0] == "SERVER-ALIVE") continue;
            if (fields[0] == kSockEof || fields[0] == kSockErr) {
                if (!subscribe()) return;
                store().syncConfig(nullptr, "", false);  // the catch-up
                store().reloadMountedManifests();
            } else if (fields[0] == "FS-UPDATED" && readPayload(fields, payload)) {
                std::string uuid;
                if (store().findVirtualFilesystemByFsid(fields[1], uuid)) mergeManifest(uuid, payload);
            } else if (fields[0] == "USER-UPDATED" && readPayload(fields, payload)) {
                if (fields[1] == store().getUserUuid()) handleBroadcast(payload);
            }
        }
    }

    ServerConnection connection_{store().getSyncHost()};  // this thread's alone
    std::atomic<bool> stop_{false};
    std::atomic<bool> subscribed_{false};
    std::atomic<bool> failed_{false};
    std::thread thread_;  // last: starts once the fields above are made
};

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

void listTree(VirtualFilesystem& tree) {
    std::map<std::string, std::uint64_t> entries;
    {
        std::lock_guard lock(tree.treeLock());
        for (const auto& [dir, names] : tree.directories()) {
            for (const auto& [name, entry] : names) {
                if (!entry || entry->name.empty()) continue;
                const std::string directory = dir.spelling();
                entries[(directory == "/" ? "" : directory) + "/" + entry->name] = entry->size;
            }
        }
    }
    for (const auto& [path, size] : entries) say("entry " + path + " " + std::to_string(size));
}

void runCommand(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    words.resize(std::max<std::size_t>(words.size(), 4));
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
    } else if (command == "records") {
        printRecords();
    } else if (const auto tree = openTree(uuid)) {
        if (command == "commit") say(std::string("committed ") + (tree->commit() ? "1" : "0"));
        if (command == "list") listTree(*tree);
        if (command == "mirror") startMirror(*tree, argument);
        if (command == "mkdir" || command == "write" || command == "delete" || command == "settle")
            changeTree(command, tree, argument, fourth.empty() ? 0 : std::stoull(fourth));
    }
    say("done " + command);
}

}  // namespace
}  // namespace nimbora

int main(int argc, char** argv) {
    using namespace nimbora;
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <e-mail> <password hash> <adapter address in hex>\n", argv[0]);
        return 2;
    }
    const std::string adapter = hexDecode(argv[3]);
    setAdapterAddressSource([adapter] { return std::vector<std::string>{adapter}; });
    createProcessStores();
    installAccountConfiguration();
    setCoreFSCallBack(printFolders);
    setCoreStateCallBack(printState);

    const int result = store().signIn(argv[1], argv[2], "");
    say("signed-in " + std::to_string(result));
    if (result != kSignedIn) return 1;
    loginStateRegistration()->get()->setLoggedIn();

    PushReader pushes;
    if (!pushes.waitSubscribed()) return 1;
    say("subscribed " + currentMachineId());
    for (std::string line; std::getline(std::cin, line);) {
        if (!line.empty()) runCommand(line);
    }
    for (const auto& mirror : mirrors()) mirror->stop();
    return 0;
}
