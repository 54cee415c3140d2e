// The per-file sync records of a mirrored folder and the comparisons made with them.
//
// A record holds the state in which a tree entry and its local file last agreed. It lives in the
// signed-in account's record store (UuidRecordStore) under the folder's uuid, named by the local
// path's UTF-8 text lower-cased byte by byte under the global locale, so two spellings of a path
// that differ only in case share one record. Without a signed-in account nothing is stored and
// nothing is found.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/blockstore/HEHKeypair.h"
#include "core/vfs/VFSEntry.h"
#include "platform/files/DescriptorFiles.h"

namespace nimbora {

struct SyncRecord {
    std::string path;  // the local path as given, UTF-8
    HEHKeypair fileKeypair;
    std::uint32_t mtime = 0;  // the entry's mtime, its low 32 bits
    std::uint64_t size = 0;
    std::uint64_t nimboraTime = 0;
};

// The record's name for `localPath`.
std::string syncRecordName(const std::filesystem::path& localPath);

// Stores the record of `entry` at `localPath` under `folderUuid`; a file entry whose local copy is
// a regular file of another size (a copy not yet complete) gets none.
void saveUuidElkEntry(const std::filesystem::path& localPath, const VFSEntry& entry,
                      const std::string& folderUuid);
// True when a record is stored for `localPath` and decodes; a record that does not decode counts
// as none.
bool readUuidElkEntry(const std::filesystem::path& localPath, const std::string& folderUuid,
                      SyncRecord& record);
// Files the record of `from` under `to` (the item was moved there); nothing when it has none.
void moveUuidElkEntry(const std::filesystem::path& from, const std::filesystem::path& to,
                      const std::string& folderUuid);
// Removes the record; a missing one is no error.
void removeUuidElkEntry(const std::filesystem::path& localPath, const std::string& folderUuid);

// True when records are stored under `folderUuid`: the folder was mirrored here before.
bool hasSyncRecords(const std::string& folderUuid);

// True when a folder of `folderType` was mirrored on this computer before: always for a backup
// folder, else when records are stored under its uuid. Its local folder then exists already, so a
// missing or emptied one is never taken for a new one.
bool mirroredHereBefore(std::int32_t folderType, const std::string& folderUuid);

// The entry's mtime is the record's (both cut to the record's low 32 bits) and, for a file, its
// size too.
bool entryMatchesRecord(const VFSEntry& entry, const SyncRecord& record);
// The file at `statPath` (links followed) has the record's modification second, as an entry keeps
// it (EntryTimes.h: 0 before 1970) or as its low 32 bits (as records kept a time before 1970
// before), and, when it is a regular file, its size. A path that cannot be read does not match.
bool localFileMatchesRecord(const std::filesystem::path& statPath, const SyncRecord& record);

// Which side is newer: 1 the local file at `statPath`, -1 the entry, 0 the same second (or a time
// that cannot be read). The local second is taken as an entry keeps it (EntryTimes.h: 0 before
// 1970). With `useChangeTime` it is compared as fileChangeTime with the server-clock offset with
// the entry's nimboraTime, else with its mtime.
int compareLocalWithEntry(const std::filesystem::path& statPath, const VFSEntry& entry, bool useChangeTime);
// The same for a local status already read.
int compareLocalWithEntry(const ItemStatus& status, const VFSEntry& entry, bool useChangeTime);

}  // namespace nimbora
