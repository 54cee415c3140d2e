// A folder's tree written as one Manifest message.
#include <google/protobuf/arena.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "core/model/DataStructures.pb.h"
#include "core/model/MessageCodec.h"
#include "core/runtime/CoreMessages.h"
#include "core/runtime/Log.h"
#include "core/runtime/TimeUtils.h"
#include "core/runtime/UuidGenerator.h"
#include "core/vfs/DeletionWindow.h"
#include "core/vfs/EntryName.h"
#include "core/vfs/ManifestEntryCodec.h"
#include "core/vfs/VirtualFilesystem.h"

namespace nimbora {
namespace {

namespace nds = NimboraDataStructures;

constexpr std::size_t kArenaStartBlock = 64 * 1024;
constexpr std::size_t kArenaMaxBlock = 4 * 1024 * 1024;

std::string childKey(const std::string& dir, const std::string& name) {
    return dir.size() == 1 ? dir + name : dir + "/" + name;
}

// The entry's own fields, its type and what the type carries (a file's keypair, a link's
// target); not the entries below a directory.
void fillManifestEntryFields(const VFSEntry& entry, nds::Manifest_ManifestEntry& out) {
    out.set_winflags(entry.winflags);
    if (entry.platform >= kUnixAttributes && entry.platform <= kBothAttributes) {
        out.set_platform(static_cast<nds::Manifest_FileAttributes>(entry.platform));
    }
    out.set_mtime(static_cast<std::uint32_t>(entry.mtime));
    out.set_ctime(static_cast<std::uint32_t>(entry.ctime));
    out.set_birthtime(static_cast<std::uint32_t>(entry.birthtime));
    out.set_uuid(entry.uuid);
    out.set_parentuuid(entry.parentUUID);
    out.set_permissions(entry.permissions);
    out.set_flags(entry.flags);
    out.set_name(entry.name);
    out.set_nlink(entry.nlink);
    out.set_size(entry.listedSize.value_or(entry.size));
    out.set_nimboratime(entry.nimboraTime);
    out.set_gen(entry.gen);
    switch (entry.type) {
        case kDirectoryEntry:
            out.set_type(nds::Manifest_EntryType_FOLDER);
            break;
        case kFileEntry: {
            out.set_type(nds::Manifest_EntryType_FILE);
            nds::Keypair* keypair = out.mutable_filemanifest();
            keypair->set_blockid(entry.keypair.blockId.data(), entry.keypair.blockId.size());
            keypair->set_key(entry.keypair.key.data(), entry.keypair.key.size());
            keypair->set_region(entry.keypair.region);
            break;
        }
        case kLinkEntry:
            out.set_type(nds::Manifest_EntryType_SYMLINK);
            out.set_symlinktarget(entry.symlinktarget);
            break;
        default:
            break;
    }
}

// A reader refuses nesting beyond its limit, and a file's keypair is one level below the file.
bool manifestHoldsLevel(int level, bool file) {
    return level + (file ? 1 : 0) <= model::kManifestLimits.recursionDepth;
}

}  // namespace

std::string encodeManifestEntry(const VFSEntry& entry) {
    nds::Manifest_ManifestEntry out;
    fillManifestEntryFields(entry, out);
    return model::serializeMessage(out);
}

BuiltManifest VirtualFilesystem::buildManifest() {
    // The message of a large tree takes megabytes: large blocks keep its allocations few.
    google::protobuf::ArenaOptions blocks;
    blocks.start_block_size = kArenaStartBlock;
    blocks.max_block_size = kArenaMaxBlock;
    google::protobuf::Arena arena(blocks);
    auto* manifest = google::protobuf::Arena::CreateMessage<nds::Manifest>(&arena);
    std::lock_guard lock(treeLock_);
    header_.changeid = generateUuidString();
    manifest->set_commitnote(header_.commitNote);
    manifest->set_uuid(header_.uuid);
    manifest->set_createdttm(header_.createdttm);
    manifest->set_version(header_.version);
    manifest->set_owneruuid(header_.ownerUUID);
    manifest->set_originregion(header_.originRegion);
    manifest->set_description(header_.description);
    manifest->set_modifieddttm(header_.modifieddttm);
    manifest->set_originuuid(header_.originUUID);
    manifest->set_changeid(header_.changeid);
    const std::int64_t now = currentTimeMillis(true);
    manifest->set_nimboratime(static_cast<std::uint64_t>(now));
    manifest->set_originhostname(header_.originHostname);

    header_.totalSize = 0;
    header_.totalFiles = 0;
    const VFSNameMap& root = directoryFor(VfsKeyProbe("/"));
    for (const auto& [uuid, time] : uuidSync_.copyDeleteList()) {
        if (!isRecentDeletion(time, now)) continue;
        nds::DeleteListEntry* deletion = manifest->add_deletelist();
        deletion->set_uuid(uuid);
        deletion->set_timestamp(time);
    }
    // The walk inserts directory keys only; the name maps it iterates stay as they are, and the
    // directory table's nodes do not move when it grows.
    const std::string rootKey = "/";
    std::string tooDeep;
    for (const auto& [name, entry] : root) {
        if (!entry || entry->name.empty()) continue;
        if (!manifestHoldsLevel(1, entry->type == kFileEntry)) {
            if (tooDeep.empty()) tooDeep = childKey(rootKey, entry->name);
            continue;
        }
        buildManifestEntries(rootKey, *entry, *manifest->add_entries(), 1, tooDeep);
    }
    if (!tooDeep.empty()) reportTooDeep(tooDeep);
    manifest->set_totalsize(header_.totalSize);
    manifest->set_totalfiles(header_.totalFiles);
    return BuiltManifest{model::serializeMessage(*manifest), header_.uuid, header_.totalSize,
                         header_.totalFiles};
}

bool VirtualFilesystem::manifestCanHold(std::string_view path, bool file) {
    const auto level = static_cast<int>(std::count(path.begin(), path.end(), '/'));
    return manifestHoldsLevel(level, file);
}

void VirtualFilesystem::reportTooDeep(const std::string& path) {
    if (tooDeepReported_.exchange(true)) return;
    std::string uuid;
    std::string name;
    {
        std::lock_guard lock(treeLock_);
        uuid = header_.uuid;
        name = header_.description;
    }
    const std::string message =
        "\"" + escapedForLog(path) + "\" and what lies below it are nested deeper than " +
        std::to_string(model::kManifestLimits.recursionDepth) +
        " levels and are not synced; move them to a shallower place to sync them. The rest of the "
        "folder syncs as before.";
    logWarning() << "Folder " << uuid << ": \"" << escapedForLog(path)
                 << "\" and what lies below it are nested "
                 << "too deep to be synced; the rest of the folder syncs as before";
    dispatchCoreMessage(CoreMessage::FolderTooDeep, {{"uuid", uuid}, {"fsname", name}, {"message", message}});
}

void VirtualFilesystem::buildManifestEntries(const std::string& dir, const VFSEntry& entry,
                                             nds::Manifest_ManifestEntry& out, int level,
                                             std::string& tooDeep) {
    fillManifestEntryFields(entry, out);
    switch (entry.type) {
        case kDirectoryEntry: {
            const std::string key = childKey(dir, entry.name);
            for (const auto& [name, child] : directoryFor(VfsKeyProbe(key))) {
                if (!child || child->name.empty()) continue;
                if (!manifestHoldsLevel(level + 1, child->type == kFileEntry)) {
                    if (tooDeep.empty()) tooDeep = childKey(key, child->name);
                    continue;
                }
                buildManifestEntries(key, *child, *out.add_entries(), level + 1, tooDeep);
            }
            break;
        }
        case kFileEntry:
            header_.totalSize += entry.listedSize.value_or(entry.size);
            header_.totalFiles += 1;
            break;
        default:
            break;
    }
}

}  // namespace nimbora
