// A folder's tree written as one Manifest message.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/DataStructures.pb.h"
#include "core/model/MessageCodec.h"
#include "core/runtime/CoreMessages.h"
#include "core/runtime/Log.h"
#include "core/runtime/TimeUtils.h"
#include "core/runtime/UuidGenerator.h"
#include "core/vfs/DeletionWindow.h"
#include "core/vfs/EntryName.h"
#include "core/vfs/ManifestEntryCodec.h"
#include "core/vfs/ReverseWireBuffer.h"
#include "core/vfs/VirtualFilesystem.h"

namespace nimbora {
namespace {

namespace nds = NimboraDataStructures;

// The root key is the single character "/", so a name is joined to it without a second slash: "/"
// and "a" give "/a", while "/a" and "b" give "/a/b". A key spelled "//a" would not match the
// directory table.
std::string childKey(const std::string& dir, const std::string& name) {
    return dir.size() == 1 ? dir + name : dir + "/" + name;
}

// The entry's own fields, its type and what the type carries (a file's keypair, a link's
// target); not the entries below a directory.
void fillManifestEntryFields(const VFSEntry& entry, nds::Manifest_ManifestEntry& out) {
    out.set_winflags(entry.winflags);
    // A platform outside this range leaves the field unset. writeEntryFieldsAfterChildren makes
    // the same test, and the two must stay alike for both writers to describe an entry the same
    // way.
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
    // A listed size, when there is one, takes precedence over the entry's own size. The
    // hand-written field and the folder total use the same expression, so the total equals the sum
    // of the file sizes written.
    out.set_size(entry.listedSize.value_or(entry.size));
    out.set_nimboratime(entry.nimboraTime);
    out.set_gen(entry.gen);
    switch (entry.type) {
        case kDirectoryEntry:
            out.set_type(nds::Manifest_EntryType_FOLDER);
            break;
        case kFileEntry: {
            out.set_type(nds::Manifest_EntryType_FILE);
            // Taking the mutable keypair marks it present even if its fields are empty, and the
            // parser copies a keypair only when it is present.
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

// Field numbers of the Manifest and ManifestEntry messages, written by hand below.
constexpr std::uint32_t kManifestEntriesField = 8;  // Manifest.entries
// These numbers are the wire format and must agree with the message definition. Children have
// number 10, which is why the other fields are written by two functions: 15 and up on one side of
// the children, 1 to 9 on the other.
enum EntryField : std::uint32_t {
    kUuidField = 1,
    kTypeField = 2,
    kNameField = 3,
    kPermissionsField = 4,
    kMtimeField = 5,
    kSizeField = 6,
    kNlinkField = 7,
    kFileManifestField = 9,
    kChildEntriesField = 10,
    kBirthtimeField = 15,
    kCtimeField = 16,
    kFlagsField = 17,
    kGenField = 18,
    kSymlinkTargetField = 19,
    kWinflagsField = 20,
    kPlatformField = 21,
    kParentUuidField = 200,
    kNimboraTimeField = 210,
};
enum KeypairField : std::uint32_t { kBlockIdField = 1, kKeyField = 2, kRegionField = 3 };

// Room made at once for a manifest: about what an entry takes (two uuids, a name, a keypair and
// the numbers), and the header.
constexpr std::size_t kEntryBytesEstimate = 240;
constexpr std::size_t kHeadBytesEstimate = 4096;

// The fields of an entry that follow its children (15 on), last first, as
// fillManifestEntryFields sets them.
void writeEntryFieldsAfterChildren(const VFSEntry& entry, ReverseWireBuffer& out) {
    // Nine fields at most are written here, two of them strings whose lengths are added. A field
    // added below must raise the count, since the room is made once for all of them.
    out.reserve(9 * ReverseWireBuffer::kMaxFieldOverhead + entry.parentUUID.size() +
                entry.symlinktarget.size());
    out.varintField(kNimboraTimeField, entry.nimboraTime);
    out.stringField(kParentUuidField, entry.parentUUID);
    if (entry.platform >= kUnixAttributes && entry.platform <= kBothAttributes) {
        out.varintField(kPlatformField, static_cast<std::uint64_t>(entry.platform));
    }
    out.varintField(kWinflagsField, entry.winflags);
    if (entry.type == kLinkEntry) out.stringField(kSymlinkTargetField, entry.symlinktarget);
    out.varintField(kGenField, entry.gen);
    out.varintField(kFlagsField, entry.flags);
    out.varintField(kCtimeField, static_cast<std::uint32_t>(entry.ctime));
    out.varintField(kBirthtimeField, static_cast<std::uint32_t>(entry.birthtime));
}

// The fields of an entry that precede its children (1 to 9), last first.
void writeEntryFieldsBeforeChildren(const VFSEntry& entry, ReverseWireBuffer& out) {
    // At most eleven field headers follow: seven for the entry's own fields, three inside the
    // keypair and one around it. Twelve therefore covers them, with the string and array lengths
    // added.
    out.reserve(12 * ReverseWireBuffer::kMaxFieldOverhead + kBlockIdSize + kBlockKeySize + entry.name.size() +
                entry.uuid.size());
    if (entry.type == kFileEntry) {
        // The buffer grows towards the front, so the size at this point marks the keypair's end.
        // endMessage takes what was added since as the keypair's body and puts its tag and length
        // in front.
        const std::size_t keypairEnd = out.size();
        out.varintField(kRegionField, entry.keypair.region);
        out.stringField(kKeyField, std::string_view(reinterpret_cast<const char*>(entry.keypair.key.data()),
                                                    entry.keypair.key.size()));
        out.stringField(kBlockIdField,
                        std::string_view(reinterpret_cast<const char*>(entry.keypair.blockId.data()),
                                         entry.keypair.blockId.size()));
        out.endMessage(kFileManifestField, keypairEnd);
    }
    out.varintField(kNlinkField, entry.nlink);
    out.varintField(kSizeField, entry.listedSize.value_or(entry.size));
    out.varintField(kMtimeField, static_cast<std::uint32_t>(entry.mtime));
    out.varintField(kPermissionsField, entry.permissions);
    out.stringField(kNameField, entry.name);
    switch (entry.type) {
        case kDirectoryEntry:
            out.varintField(kTypeField, nds::Manifest_EntryType_FOLDER);
            break;
        case kFileEntry:
            out.varintField(kTypeField, nds::Manifest_EntryType_FILE);
            break;
        case kLinkEntry:
            out.varintField(kTypeField, nds::Manifest_EntryType_SYMLINK);
            break;
        default:
            break;
    }
    out.stringField(kUuidField, entry.uuid);
}

// A reader refuses nesting beyond its limit, and a file's keypair is one level below the file.
bool manifestHoldsLevel(int level, bool file) {
    // If the limit were 100, a folder at level 100 would fit, but a file there would need 101 for
    // its keypair and be refused; the deepest file would be at level 99.
    return level + (file ? 1 : 0) <= model::kManifestLimits.recursionDepth;
}

}  // namespace

// This goes through the message library rather than the reverse buffer, so a field added to an
// entry has to be added in both places.
std::string encodeManifestEntry(const VFSEntry& entry) {
    nds::Manifest_ManifestEntry out;
    fillManifestEntryFields(entry, out);
    return model::serializeMessage(out);
}

// saveLocalManifest calls this with the tree lock already held, so the lock has to be recursive.
// The call also changes the header: it gets a new change id and freshly counted totals.
BuiltManifest VirtualFilesystem::buildManifest() {
    std::lock_guard lock(treeLock_);
    // Each build gets its own change id. loadFromServer compares it with the id in the server's
    // copy to tell whether the tree has to be uploaded.
    header_.changeid = generateUuidString();
    const std::int64_t now = currentTimeMillis(true);
    // The manifest is the message library's writing of one Manifest: its fields before the
    // entries (1 to 7), the entries (8), written here straight from the tree, and the fields
    // after them (10 on), which take the totals the walk counts. The library writes a message's
    // fields in field order, so the three parts joined are its bytes for the whole message.
    nds::Manifest head;
    head.set_version(header_.version);
    head.set_uuid(header_.uuid);
    head.set_createdttm(header_.createdttm);
    head.set_owneruuid(header_.ownerUUID);
    head.set_originregion(header_.originRegion);
    head.set_description(header_.description);
    head.set_modifieddttm(header_.modifieddttm);
    nds::Manifest tail;
    tail.set_commitnote(header_.commitNote);
    tail.set_originuuid(header_.originUUID);
    tail.set_changeid(header_.changeid);
    tail.set_nimboratime(static_cast<std::uint64_t>(now));
    tail.set_originhostname(header_.originHostname);
    for (const auto& [uuid, time] : uuidSync_.copyDeleteList()) {
        // One `now` serves as the reference for every deletion and as the manifest's own time.
        // Deletions no longer recent are left out here, and the parser applies the same test when
        // reading.
        if (!isRecentDeletion(time, now)) continue;
        nds::DeleteListEntry* deletion = tail.add_deletelist();
        deletion->set_uuid(uuid);
        deletion->set_timestamp(time);
    }

    // The walk adds to these totals, so they start from zero; otherwise each build would add to
    // the last one's.
    header_.totalSize = 0;
    header_.totalFiles = 0;
    std::size_t entries = 0;
    for (const auto& [dir, names] : directories_) entries += names.size();
    // This is a first guess, not a bound: 1000 entries give 1000 * 240 + 4096 = 244096 bytes. The
    // writers still reserve what they need before writing.
    ReverseWireBuffer out(entries * kEntryBytesEstimate + kHeadBytesEstimate);
    const VFSNameMap& root = directoryFor(VfsKeyProbe("/"));
    // The walk inserts directory keys only; the name maps it iterates stay as they are, and the
    // directory table's nodes do not move when it grows.
    const std::string rootKey = "/";
    std::string tooDeep;
    // One stack serves the whole recursion. Each level pushes its children above the size it found
    // and pops back to that size, so the entries its callers still have waiting lie untouched
    // below.
    std::vector<const VFSEntry*> pending;
    const std::size_t rootStart = pending.size();
    for (const auto& [name, entry] : root) {
        // The parser files the root itself in this map under an empty name. Skipping nameless
        // entries keeps the root from being written as its own child.
        if (entry && !entry->name.empty()) pending.push_back(entry.get());
    }
    // Written last to first, so that they read in the map's order.
    while (pending.size() > rootStart) {
        // The reference is to the entry, not to the stack's slot, so it survives the pop and any
        // growth of the stack during the recursion.
        const VFSEntry& entry = *pending.back();
        pending.pop_back();
        // The test comes before anything is written, so a refused entry leaves no bytes and
        // neither it nor its subtree counts in the totals.
        if (!manifestHoldsLevel(1, entry.type == kFileEntry)) {
            tooDeep = childKey(rootKey, entry.name);
            continue;
        }
        buildManifestEntries(rootKey, entry, out, kManifestEntriesField, 1, tooDeep, pending);
    }
    if (!tooDeep.empty()) reportTooDeep(tooDeep);
    // The totals are complete only after the walk, which is why the tail is filled in last.
    tail.set_totalsize(header_.totalSize);
    tail.set_totalfiles(header_.totalFiles);
    const std::string headBytes = model::serializeMessage(head);
    out.reserve(headBytes.size());
    // The entries are already in the buffer, so the head goes in front of them now, and the tail
    // is handed to take to complete the message.
    out.bytes(headBytes);
    return BuiltManifest{out.take(model::serializeMessage(tail)), header_.uuid, header_.totalSize,
                         header_.totalFiles};
}

bool VirtualFilesystem::manifestCanHold(std::string_view path, bool file) {
    // The number of slashes is the level the walk would reach: "/a" is 1 and "/a/b" is 2. This
    // relies on a path without a trailing slash.
    const auto level = static_cast<int>(std::count(path.begin(), path.end(), '/'));
    return manifestHoldsLevel(level, file);
}

void VirtualFilesystem::reportTooDeep(const std::string& path) {
    // The exchange lets one caller through per tree object, even when several threads arrive
    // together; later deep paths are not reported.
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
    logWarning(LogCategory::Sync) << "Folder " << uuid << ": \"" << escapedForLog(path)
                                  << "\" and what lies below it are nested "
                                  << "too deep to be synced; the rest of the folder syncs as before";
    dispatchCoreMessage(CoreMessage::FolderTooDeep, {{"uuid", uuid}, {"fsname", name}, {"message", message}});
}

void VirtualFilesystem::buildManifestEntries(const std::string& dir, const VFSEntry& entry,
                                             ReverseWireBuffer& out, std::uint32_t field, int level,
                                             std::string& tooDeep, std::vector<const VFSEntry*>& pending) {
    // All that this entry adds, its subtree included, lies between this mark and the final
    // endMessage, which needs the mark to work out the length.
    const std::size_t sizeBefore = out.size();
    writeEntryFieldsAfterChildren(entry, out);
    switch (entry.type) {
        case kDirectoryEntry: {
            const std::string key = childKey(dir, entry.name);
            const std::size_t start = pending.size();
            for (const auto& [name, child] : directoryFor(VfsKeyProbe(key))) {
                if (child && !child->name.empty()) pending.push_back(child.get());
            }
            // With children a, b and c pushed, c is written first and a last; as each lands in
            // front of the previous one, a reader meets a, b, c.
            while (pending.size() > start) {
                const VFSEntry& child = *pending.back();
                pending.pop_back();
                if (!manifestHoldsLevel(level + 1, child.type == kFileEntry)) {
                    tooDeep = childKey(key, child.name);
                    continue;
                }
                buildManifestEntries(key, child, out, kChildEntriesField, level + 1, tooDeep, pending);
            }
            break;
        }
        case kFileEntry:
            // Files alone count towards the totals; folders and links add nothing.
            header_.totalSize += entry.listedSize.value_or(entry.size);
            header_.totalFiles += 1;
            break;
        default:
            break;
    }
    writeEntryFieldsBeforeChildren(entry, out);
    out.reserve(ReverseWireBuffer::kMaxFieldOverhead);
    // The header comes last because the length is known only now. The field is 8 for an entry in
    // the root and 10 for one inside a folder.
    out.endMessage(field, sizeBefore);
}

}  // namespace nimbora
