// Small encrypted records on the local disk, grouped in record folders under
// the application folder's "elk" directory. A record is addressed by a folder
// key and a record name, both hidden behind salted SHA-256 names; its content
// is encrypted (RecordEncryption.h) under a key text that mixes the account's
// data key with the record name. The signed-in account's user uuid is part of
// every record's file name, so another account's records are never found.
//
// Lists are a record "count" (decimal text) and records "0" .. "count - 1".
//
// The store keeps no state in memory and takes no lock: every call works on
// the files. A record is replaced through a temporary file and a rename, so
// readers see the old or the new record, never a mix.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbora {

// What the store needs of the signed-in account. Both are called on every
// operation, from any thread, and must not fail.
struct RecordStoreAccount {
    std::function<std::string()> userUuid;  // the account's user uuid
    std::function<std::string()> dataKey;   // the account's 32-byte data key
};

class UuidRecordStore {
  public:
    // `root` is the store's folder, normally defaultRoot(); it is created by
    // the first write.
    UuidRecordStore(std::filesystem::path root, RecordStoreAccount account);

    // appSupportPath("elk").
    static std::filesystem::path defaultRoot();

    // Records are keyed by keyText + NFKC(name); an empty key text stands for
    // the account's data key (every caller in the system passes it empty).

    // True when the record file is in place; on false the previous record is kept.
    bool writeElkRecord(std::string_view name, std::string_view bytes, std::string_view folderKey,
                        std::string_view keyText = {}) const;
    // The record's bytes; empty when missing, unreadable, of 128 MiB or more,
    // damaged, or written under another key.
    std::string readElkRecord(std::string_view name, std::string_view folderKey,
                              std::string_view keyText = {}) const;
    // Removes one record; a missing file and every error are ignored.
    void removeElkRecord(std::string_view name, std::string_view folderKey) const;
    // Removes a record folder with everything in it; the number of files and
    // folders removed (0 when it did not exist or on error).
    std::uintmax_t removeElkFolder(std::string_view folderKey) const;

    // Replaces the whole list under `folderKey`. True when "count" and every
    // item were written; a failed write does not stop the following ones.
    bool writeElkList(std::string_view folderKey, const std::vector<std::string>& items) const;
    // The list's items in order, skipping missing or unreadable ones; empty
    // without a "count". A damaged "count" (not plain decimal digits within 32
    // bits, or more than the record files in the folder) reads as an empty
    // list and is logged.
    std::vector<std::string> readElkList(std::string_view folderKey) const;

    // The legacy identity records (record name "uuid", and "uuid" + user uuid,
    // under folder key "default"), each tried under the key texts "uuid" and
    // data key + "uuid"; zero to four texts in the order found.
    std::vector<std::string> readElkUuidList() const;

    // The decrypted content of one record file; empty on any failure.
    static std::string readElkFile(const std::filesystem::path& path, std::string_view keyText);

    // Where a record lives (no folder is created).
    std::filesystem::path folderPath(std::string_view folderKey) const;
    std::filesystem::path recordPath(std::string_view name, std::string_view folderKey) const;

  private:
    std::string recordKeyText(std::string_view keyText, std::string_view normalizedName) const;

    std::filesystem::path root_;
    RecordStoreAccount account_;
};

}  // namespace nimbora
