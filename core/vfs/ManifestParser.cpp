// A folder's tree read back from a Manifest message.
#include <google/protobuf/arena.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "core/model/DataStructures.pb.h"
#include "core/model/MessageCodec.h"
#include "core/runtime/Log.h"
#include "core/runtime/TimeUtils.h"
#include "core/session/FolderRecords.h"
#include "core/session/MachineID.h"
#include "core/vfs/DeletionWindow.h"
#include "core/vfs/EntryName.h"
#include "core/vfs/EntryTimes.h"
#include "core/vfs/ManifestEntryCodec.h"
#include "core/vfs/VirtualFilesystem.h"

namespace nimbora {
namespace {

namespace nds = NimboraDataStructures;

constexpr std::uint16_t kRootPermissions = 0777;
constexpr std::size_t kParseArenaStartBlock = 64 * 1024;
constexpr std::size_t kParseArenaMaxBlock = 4 * 1024 * 1024;

// Files the entries of a parsed manifest into a new directory table. Strings are moved out of the
// message, which the parse owns.
class TableBuilder {
  public:
    TableBuilder(std::string folderUuid, VFSDirectoryMap& table)
        : folderUuid_(std::move(folderUuid)), table_(table) {}

    // Files `message` and its subtree in the directory `dir` (a key), whose name map is `names`:
    // a directory's map is found once for all its entries, not by its key for each.
    void add(nds::Manifest_ManifestEntry& message, const std::string& dir, VFSNameMap& names) {
        if (!isValidEntryName(message.name())) {
            logWarning(LogCategory::Sync)
                << "Folder " << folderUuid_ << ": the manifest entry \"" << escapedForLog(message.name())
                << "\" in \"" << escapedForLog(dir) << "\" has no usable name; it is left out with "
                << message.entries_size() << " entries below it";
            return;
        }
        VFSEntryPtr entry = entryFrom(message);
        const bool folder = message.type() == nds::Manifest_EntryType_FOLDER;
        // Filing may drop the subtree of an earlier entry of the same name: keys below `dir`
        // alone, never `dir` itself, so `names` stays valid.
        file(dir, names, entry);
        if (!folder) {
            // A non-folder that carries children files them beside itself.
            for (nds::Manifest_ManifestEntry& child : *message.mutable_entries()) add(child, dir, names);
            return;
        }
        const std::string key = dir.size() == 1 ? dir + entry->name : dir + "/" + entry->name;
        VFSNameMap& children = directory(key);
        for (nds::Manifest_ManifestEntry& child : *message.mutable_entries()) add(child, key, children);
    }

    // The table's name map of `key`, made when missing.
    VFSNameMap& directory(const std::string& key) {
        const VfsKeyProbe probe(key);
        const auto found = table_.find(probe);
        return found != table_.end() ? found->second
                                     : table_.emplace(VfsKey(probe), VFSNameMap()).first->second;
    }

    // The entry `message` describes; its strings are moved out.
    static VFSEntryPtr entryFrom(nds::Manifest_ManifestEntry& message) {
        auto entry = std::make_shared<VFSEntry>(VFSEntry::Unfilled{});
        entry->uuid = std::move(*message.mutable_uuid());
        switch (message.type()) {
            case nds::Manifest_EntryType_FOLDER:
                entry->type = kDirectoryEntry;
                break;
            case nds::Manifest_EntryType_SYMLINK:
                entry->type = kLinkEntry;
                entry->symlinktarget = std::move(*message.mutable_symlinktarget());
                break;
            default:
                entry->type = kFileEntry;
                break;
        }
        entry->name = std::move(*message.mutable_name());
        entry->permissions = message.permissions() == 0 ? kDefaultPermissions
                                                        : static_cast<std::uint16_t>(message.permissions());
        entry->mtime = receivedSeconds(message.mtime(), message.nimboratime());
        entry->atime = entry->mtime;
        entry->size = message.size();
        entry->nlink = message.nlink();
        if (message.has_filemanifest()) {
            const nds::Keypair& keypair = message.filemanifest();
            std::memcpy(entry->keypair.blockId.data(), keypair.blockid().data(),
                        std::min(keypair.blockid().size(), kBlockIdSize));
            std::memcpy(entry->keypair.key.data(), keypair.key().data(),
                        std::min(keypair.key().size(), kBlockKeySize));
            entry->keypair.region = static_cast<std::uint8_t>(keypair.region());
        }
        entry->birthtime = receivedSeconds(message.birthtime(), message.nimboratime());
        entry->ctime = receivedSeconds(message.ctime(), message.nimboratime());
        entry->flags = message.flags();
        entry->gen = message.gen();
        entry->winflags = message.winflags();
        entry->platform = message.platform();
        entry->parentUUID = std::move(*message.mutable_parentuuid());
        entry->nimboraTime = receivedChangeTime(message.mtime(), message.nimboratime());
        entry->blockMapLoaded = false;
        return entry;
    }

  private:
    // Files `entry` in `dir` (name map `names`) under its name. Of two names that are one key the
    // later wins; the earlier's subtree goes with it, so every key left has its directory entry.
    void file(const std::string& dir, VFSNameMap& names, const VFSEntryPtr& entry) {
        VfsKey name(entry->name);
        const auto [slot, inserted] = names.try_emplace(std::move(name), entry);
        if (inserted) return;
        const VFSEntryPtr earlier = std::exchange(slot->second, entry);
        logWarning(LogCategory::Sync)
            << "Folder " << folderUuid_ << ": in \"" << escapedForLog(dir) << "\" the manifest entry \""
            << escapedForLog(entry->name) << "\" replaces \"" << escapedForLog(earlier ? earlier->name : "")
            << "\", the same name in another case or form";
        if (earlier && earlier->type == kDirectoryEntry) {
            dropSubtree(VfsKey(dir.size() == 1 ? dir + earlier->name : dir + "/" + earlier->name));
        }
    }

    void dropSubtree(const VfsKey& top) {
        for (auto key = table_.begin(); key != table_.end();) {
            key = key->first.offsetBelow(top) ? table_.erase(key) : std::next(key);
        }
    }

    const std::string folderUuid_;
    VFSDirectoryMap& table_;
};

// This computer's host name; empty when it cannot be had.
std::string localHostName() {
    std::array<char, 1024> name{};
    if (::gethostname(name.data(), name.size() - 1) != 0) return {};
    return std::string(name.data());
}

}  // namespace

VFSEntryPtr decodeManifestEntry(std::string_view bytes) {
    nds::Manifest_ManifestEntry message;
    if (!model::parseMessage(message, bytes) || !isValidEntryName(message.name())) return nullptr;
    return TableBuilder::entryFrom(message);
}

VFSDirectoryMap VirtualFilesystem::parseManifest(std::string_view bytes) {
    // The entries take the message's strings; the message is released after the tree lock. Its
    // objects live in an arena of large blocks, released at once rather than one by one.
    google::protobuf::ArenaOptions blocks;
    blocks.start_block_size = kParseArenaStartBlock;
    blocks.max_block_size = kParseArenaMaxBlock;
    google::protobuf::Arena arena(blocks);
    auto* manifest = google::protobuf::Arena::CreateMessage<nds::Manifest>(&arena);
    VFSDirectoryMap table;
    if (!model::parseManifest(*manifest, bytes)) {
        setFilesystemStateAndNotify(folderUuid(), FileSystemState_NotMounted);
        return table;
    }
    TableBuilder builder(manifest->uuid(), table);
    auto root = std::make_shared<VFSEntry>();
    root->type = kDirectoryEntry;
    root->nlink = 1;
    root->permissions = kRootPermissions;
    root->name.clear();
    const std::string rootKey = "/";
    VFSNameMap& rootNames = builder.directory(rootKey);
    rootNames.emplace(VfsKey(""), std::move(root));
    for (nds::Manifest_ManifestEntry& entry : *manifest->mutable_entries())
        builder.add(entry, rootKey, rootNames);

    std::string hostName = manifest->originhostname();
    if (hostName.empty() && isKnownMachineId(manifest->originuuid())) hostName = localHostName();
    const std::int64_t now = currentTimeMillis(true);

    std::lock_guard lock(treeLock_);
    header_.version = manifest->version();
    header_.uuid = manifest->uuid();
    header_.createdttm = manifest->createdttm();
    header_.ownerUUID = manifest->owneruuid();
    header_.originRegion = manifest->originregion();
    header_.description = manifest->description();
    header_.modifieddttm = static_cast<std::uint32_t>(manifest->modifieddttm());
    header_.totalSize = manifest->totalsize();
    header_.totalFiles = manifest->totalfiles();
    if (manifest->has_commitnote()) header_.commitNote = manifest->commitnote();
    header_.originUUID = manifest->originuuid();
    header_.changeid = manifest->changeid();
    header_.originHostname = std::move(hostName);
    for (const nds::DeleteListEntry& deletion : manifest->deletelist()) {
        if (isRecentDeletion(deletion.timestamp(), now))
            uuidSync_.recordDeletion(deletion.uuid(), deletion.timestamp());
    }
    return table;
}

}  // namespace nimbora
