// A folder's change journal: an append-only file of encrypted records beside the folder's log,
// so that a change costs one small write instead of a rewrite of the whole log. Each record is
//
//   length (4 bytes, little endian)   bytes of the ciphertext that follows
//   check  (4 bytes, little endian)   CRC-32 (zlib) of the ciphertext
//   ciphertext                        the record in the header form of the record cipher
//                                     (RecordEncryption.h), uncompressed, under the log's key
//
// and is written with one write(2), so a record outlives a kill of the process once append
// returned, and a power loss once sync returned. A crash during an append leaves a torn last
// record: reading stops before it, and the next open cuts it off.
//
// The journal does not know what its records mean; the folder's tree writes and replays them
// (ChangeJournal.cpp). One owner appends at a time: callers keep appends and clears apart.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace nimbora {

class FolderJournal {
  public:
    // Bytes before each ciphertext: its length and its check.
    static constexpr std::size_t kFrameHeaderSize = 8;
    // A record longer than this is damage, not a record.
    static constexpr std::uint32_t kMaxRecordSize = 64u << 20;

    // The journal at `path` under `keyText` (the key text of the log it belongs to). Opens
    // nothing yet: the file is opened, created with mode 0600 when missing and cut after its last
    // whole record, by the first append.
    FolderJournal(std::filesystem::path path, std::string keyText);
    ~FolderJournal();
    FolderJournal(const FolderJournal&) = delete;
    FolderJournal& operator=(const FolderJournal&) = delete;

    // Adds `record` at the end. False, with the reason logged, when it could not be written
    // whole; what the file held before stays readable.
    bool append(std::string_view record);
    // Makes every record appended so far survive a power loss (fdatasync). True at once when
    // nothing was appended since the last sync.
    bool sync();
    // Empties the journal (its records are in the log now). False when the file could not be
    // cut; it is then left as it was.
    bool clear();
    // Records appended since the journal was opened or last cleared.
    std::uint64_t appended() const { return appended_; }

    // The records of the file at `path` in order, up to the first that is torn, fails its check
    // or does not decrypt under `keyText`; empty when there is no file.
    static std::vector<std::string> read(const std::filesystem::path& path, std::string_view keyText);

  private:
    bool open();

    std::filesystem::path path_;
    std::string keyText_;
    int fd_ = -1;
    std::uint64_t appended_ = 0;
    bool unsynced_ = false;
};

}  // namespace nimbora
