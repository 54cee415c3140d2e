// The folder logs: encrypted local copies of each folder's manifest and of the account's
// configuration, so that they can be read back before, or without, the server. They live in the
// application folder's "velk" directory, each record in two files:
//
//   H                 the current copy, always the last record written successfully;
//   H-yymmddhh        a copy stamped with the local date and the hour on the 12-hour clock
//                     (01..12), so one per hour and day: a write twelve hours later on the same
//                     day replaces it. Stamped copies are never deleted.
//
// H is the salted SHA-256 (saltedSha256Hex) of the record name followed by the signed-in
// account's user uuid, so each account has its own files. A file holds the record in the header
// form of the record cipher (RecordEncryption.h, compressed from 100 bytes on) under the key text
// "key + record name", where an empty key stands for the account's data key.
//
// Both files are replaced through a temporary file and a rename (writeFileAtomically), so a crash
// leaves the old or the new record, never a mix. No lock is taken: callers keep two writes of the
// same record name apart; records of different names use different files.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/blockstore/FolderJournal.h"
#include "core/blockstore/LocalTime.h"
#include "core/blockstore/UuidRecordStore.h"

namespace nimbora {

class FolderLogs {
  public:
    // `root` is the logs' folder, normally defaultRoot(); it is created, with its missing parents,
    // before every write. `clock` gives the local time of the stamp.
    FolderLogs(std::filesystem::path root, RecordStoreAccount account, LocalClock clock = localTimeNow);

    // appSupportPath("velk").
    static std::filesystem::path defaultRoot();

    // Encrypts `data` and stores it as the stamped copy, then as the current copy. True when the
    // current copy was written; on false the previous current copy is kept (the stamped copy may
    // already be the new one). Nothing is logged.
    bool writeVelkLog(std::string_view name, std::string_view data, std::string_view key = {}) const;

    // The decrypted current copy; empty when there is none, or it is unreadable, of 128 MiB or
    // more, damaged, written under another key or for another account.
    std::string readVelkLog(std::string_view name, std::string_view key = {}) const;

    // The change journal of a record (FolderJournal.h): "H.journal" beside its current copy,
    // under the same key text. openJournal creates the logs' folder; the file is made by the
    // first append. readJournal gives the records, none when there is no journal.
    std::unique_ptr<FolderJournal> openJournal(std::string_view name, std::string_view key = {}) const;
    std::vector<std::string> readJournal(std::string_view name, std::string_view key = {}) const;

    // Where the copies and the journal of a record live (no folder is created).
    std::filesystem::path currentPath(std::string_view name) const;
    std::filesystem::path stampedPath(std::string_view name, LocalTime time) const;
    std::filesystem::path journalPath(std::string_view name) const;

  private:
    std::string fileName(std::string_view name) const;
    std::string keyText(std::string_view key, std::string_view name) const;

    std::filesystem::path root_;
    RecordStoreAccount account_;
    LocalClock clock_;
};

// "-yymmddhh": two-digit year, month, day and the hour on the 12-hour clock (01 to 12), so that
// three o'clock in the morning and in the afternoon of one day give the same text.
std::string folderLogStamp(LocalTime time);

}  // namespace nimbora
