/*
 * Translates tree entries to stored records and back, and decides from times and sizes whether a
 * file, an entry and a record still agree. The functions that save, read, move or remove a record
 * fetch the account's store anew on each call and name the record through syncRecordName, so a
 * path must pass through it to be found. The matching functions only test equality against a
 * record's 32-bit time; compareLocalWithEntry needs no record and orders the two sides instead.
 */
#include "core/vfs/MirrorRecords.h"

#include <cstring>
#include <locale>
#include <optional>
#include <system_error>

#include "core/blockstore/UuidRecordStore.h"
#include "core/model/DataStructures.pb.h"
#include "core/runtime/SafeSingleton.h"
#include "core/runtime/TimeUtils.h"
#include "core/session/ConfigStore.h"
#include "core/vfs/EntryTimes.h"
#include "platform/files/DescriptorFiles.h"

namespace nimbora {
namespace {

std::optional<UuidRecordStore> recordStore() {
    return SafeSingleton<ConfigStore>::instance()->accountRecordStore();
}

std::optional<ItemStatus> statOf(const std::filesystem::path& path) {
    ItemStatus status;
    if (!statusOf(path, status, Links::kFollowed)) return std::nullopt;
    return status;
}

}  // namespace

std::string syncRecordName(const std::filesystem::path& localPath) {
    std::string name = localPath.native();
    // Works in place on single bytes and keeps the length. The global locale must stay the same
    // between runs, or non-ASCII paths may get other names and their records are no longer found.
    std::use_facet<std::ctype<char>>(std::locale()).tolower(name.data(), name.data() + name.size());
    return name;
}

void saveUuidElkEntry(const std::filesystem::path& localPath, const VFSEntry& entry,
                      const std::string& folderUuid) {
    if (entry.type == kFileEntry) {
        const std::optional<ItemStatus> status = statOf(localPath);
        // A status that cannot be read does not stop the save; only a proven size difference does,
        // and a record stored earlier then stays.
        if (status && status->kind == ItemKind::kFile && status->size != entry.size) return;
    }
    const std::optional<UuidRecordStore> store = recordStore();
    if (!store) return;
    NimboraDataStructures::UuidELKEntry record;
    record.set_path(localPath.native());
    record.mutable_filekeypair()->set_blockid(entry.keypair.blockId.data(), entry.keypair.blockId.size());
    record.mutable_filekeypair()->set_key(entry.keypair.key.data(), entry.keypair.key.size());
    record.mutable_filekeypair()->set_region(entry.keypair.region);
    record.set_mtime(static_cast<std::uint32_t>(entry.mtime));
    record.set_size(entry.size);
    record.set_nimboratime(entry.nimboraTime);
    const std::string bytes = record.SerializeAsString();
    if (!bytes.empty()) store->writeElkRecord(syncRecordName(localPath), bytes, folderUuid);
}

bool readUuidElkEntry(const std::filesystem::path& localPath, const std::string& folderUuid,
                      SyncRecord& record) {
    const std::optional<UuidRecordStore> store = recordStore();
    if (!store) return false;
    const std::string bytes = store->readElkRecord(syncRecordName(localPath), folderUuid);
    NimboraDataStructures::UuidELKEntry stored;
    // Empty bytes are tested apart because protobuf can parse them as a message full of defaults.
    // Until both tests pass, the caller's `record` is untouched.
    if (bytes.empty() || !stored.ParseFromString(bytes)) return false;
    record = SyncRecord{};
    record.path = stored.path();
    const auto& keypair = stored.filekeypair();
    // The exact length guards the fixed-size copy; with another length the field keeps its fresh
    // default and the read still succeeds.
    if (keypair.blockid().size() == record.fileKeypair.blockId.size()) {
        std::memcpy(record.fileKeypair.blockId.data(), keypair.blockid().data(), keypair.blockid().size());
    }
    if (keypair.key().size() == record.fileKeypair.key.size()) {
        std::memcpy(record.fileKeypair.key.data(), keypair.key().data(), keypair.key().size());
    }
    record.fileKeypair.region = static_cast<std::uint8_t>(keypair.region());
    record.mtime = stored.mtime();
    record.size = stored.size();
    record.nimboraTime = stored.nimboratime();
    return true;
}

void moveUuidElkEntry(const std::filesystem::path& from, const std::filesystem::path& to,
                      const std::string& folderUuid) {
    const std::optional<UuidRecordStore> store = recordStore();
    if (!store) return;
    NimboraDataStructures::UuidELKEntry record;
    const std::string bytes = store->readElkRecord(syncRecordName(from), folderUuid);
    if (bytes.empty() || !record.ParseFromString(bytes)) return;
    record.set_path(to.native());
    const std::string name = syncRecordName(to);
    // The old record goes only after the new one is written, so a failed write does not cost it.
    // Moving "/m/A" to "/m/a" gives the same name twice, and removing it would delete the record
    // just written.
    if (store->writeElkRecord(name, record.SerializeAsString(), folderUuid) && name != syncRecordName(from)) {
        store->removeElkRecord(syncRecordName(from), folderUuid);
    }
}

void removeUuidElkEntry(const std::filesystem::path& localPath, const std::string& folderUuid) {
    if (const std::optional<UuidRecordStore> store = recordStore()) {
        store->removeElkRecord(syncRecordName(localPath), folderUuid);
    }
}

bool hasSyncRecords(const std::string& folderUuid) {
    const std::optional<UuidRecordStore> store = recordStore();
    std::error_code error;
    // A missing or unreadable folder makes is_empty return false with `error` set; without the
    // last test it would count as holding records.
    return store && !std::filesystem::is_empty(store->folderPath(folderUuid), error) && !error;
}

bool mirroredHereBefore(std::int32_t folderType, const std::string& folderUuid) {
    return folderType == NimboraDataStructures::BACKUP || hasSyncRecords(folderUuid);
}

// The keypair and nimboraTime are not compared; for anything but a file the size is not either.
bool entryMatchesRecord(const VFSEntry& entry, const SyncRecord& record) {
    if (static_cast<std::uint32_t>(entry.mtime) != record.mtime) return false;
    return entry.type != kFileEntry || entry.size == record.size;
}

bool localFileMatchesRecord(const std::filesystem::path& statPath, const SyncRecord& record) {
    const std::optional<ItemStatus> status = statOf(statPath);
    if (!status) return false;
    // The time as entries keep it; a record written before they kept times before 1970 as 0
    // holds such a time's low 32 bits.
    const std::int64_t seconds = status->modifiedSeconds;
    // For a file 10 seconds before 1970 the first form is 0 and the second 4294967286; either one
    // matches.
    if (entrySeconds(seconds) != record.mtime && static_cast<std::uint32_t>(seconds) != record.mtime)
        return false;
    return status->kind != ItemKind::kFile || status->size == record.size;
}

int compareLocalWithEntry(const std::filesystem::path& statPath, const VFSEntry& entry, bool useChangeTime) {
    const std::optional<ItemStatus> status = statOf(statPath);
    return status ? compareLocalWithEntry(*status, entry, useChangeTime) : 0;
}

int compareLocalWithEntry(const ItemStatus& status, const VFSEntry& entry, bool useChangeTime) {
    const std::int64_t local = entrySeconds(status.modifiedSeconds);
    // Within the same second the change times are not consulted, even with `useChangeTime`.
    if (local == entry.mtime) return 0;
    if (!useChangeTime) return local > entry.mtime ? 1 : -1;
    const std::uint64_t changed = fileChangeTime(local, serverClockOffset.load());
    if (changed == entry.nimboraTime) return 0;
    return changed > entry.nimboraTime ? 1 : -1;
}

}  // namespace nimbora
