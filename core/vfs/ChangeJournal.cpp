// The folder's change journal: the drive's changes recorded one by one beside the folder log, and
// replayed into the tree when the folder is opened from its log again.
//
// A record is a kind byte followed by length-prefixed texts (4 bytes, little endian, then the
// bytes):
//   'P' directory, entry   the entry (ManifestEntryCodec.h) as it now is, filed in the directory
//   'R' path, uuid         the entry of that uuid removed from the path
//   'M' old, new, uuid     the entry of that uuid moved from the old path to the new one
// Replaying a journal over a log that already holds its changes (a crash between the write of the
// log and the emptying of the journal) leaves the same tree: an entry is filed as it was last
// recorded unless its uuid stands at another path (a later move took it there), and a removal or
// move touches only the entry of its uuid.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/blockstore/FolderLogs.h"
#include "core/runtime/Log.h"
#include "core/runtime/SafeSingleton.h"
#include "core/session/ConfigStore.h"
#include "core/vfs/EntryName.h"
#include "core/vfs/ManifestEntryCodec.h"
#include "core/vfs/PathParts.h"
#include "core/vfs/VirtualFilesystem.h"

namespace nimbora {
namespace {

constexpr char kJournalPut = 'P';
constexpr char kJournalRemove = 'R';
constexpr char kJournalMove = 'M';

// The journal is folded into the log after this many records, or after half as many as the tree
// has entries when that is more: the log's rewrite, which costs the whole tree, stays a small
// share of each change's cost however large the tree grows.
constexpr std::uint64_t kJournalFoldRecords = 4096;

void addJournalText(std::string& record, std::string_view text) {
    const auto length = static_cast<std::uint32_t>(text.size());
    for (int shift = 0; shift < 32; shift += 8) record.push_back(static_cast<char>((length >> shift) & 0xFF));
    record.append(text);
}

// Reads the texts of a record in turn; nothing once one is torn.
class JournalTexts {
  public:
    explicit JournalTexts(std::string_view record) : rest_(record) {}

    std::optional<std::string_view> next() {
        if (rest_.size() < 4) return std::nullopt;
        std::uint32_t length = 0;
        for (int i = 3; i >= 0; --i) length = (length << 8) | static_cast<unsigned char>(rest_[i]);
        rest_.remove_prefix(4);
        if (rest_.size() < length) return std::nullopt;
        const std::string_view text = rest_.substr(0, length);
        rest_.remove_prefix(length);
        return text;
    }

  private:
    std::string_view rest_;
};

ConfigStore& journalStore() {
    return *SafeSingleton<ConfigStore>::instance();
}

}  // namespace

FolderJournal* VirtualFilesystem::openedJournal() {
    std::lock_guard lock(treeLock_);
    if (journal_ && journalUuid_ == header_.uuid) return journal_.get();
    journal_.reset();
    const std::optional<FolderLogs> logs = journalStore().accountFolderLogs();
    if (!logs || header_.uuid.empty()) return nullptr;
    journal_ = logs->openJournal(header_.uuid);
    journalUuid_ = header_.uuid;
    return journal_.get();
}

bool VirtualFilesystem::appendJournal(const std::string& record) {
    std::lock_guard lock(treeLock_);
    FolderJournal* journal = journalBehind_ ? nullptr : openedJournal();
    if (journal != nullptr && journal->append(record)) {
        const std::uint64_t due = std::max(kJournalFoldRecords, journalFoldEntries_ / 2);
        if (journal->appended() >= due) foldJournal();
        return true;
    }
    // The change is in no record yet: the whole log takes it, or a later sync reports it.
    journalBehind_ = true;
    if (foldJournal()) return true;
    logError(LogCategory::Sync) << "Folder " << header_.uuid
                                << ": a change could be written neither to its journal nor to its log";
    return false;
}

bool VirtualFilesystem::journalEntry(std::string_view path, const VFSEntry& entry) {
    const PathParts parts(path);
    std::string record(1, kJournalPut);
    addJournalText(record, parts.dir());
    std::lock_guard lock(treeLock_);
    addJournalText(record, encodeManifestEntry(entry));
    return appendJournal(record);
}

bool VirtualFilesystem::journalRemoval(std::string_view path, const std::string& uuid) {
    std::string record(1, kJournalRemove);
    addJournalText(record, path);
    addJournalText(record, uuid);
    return appendJournal(record);
}

bool VirtualFilesystem::journalRename(std::string_view oldPath, std::string_view newPath,
                                      const std::string& uuid) {
    std::string record(1, kJournalMove);
    addJournalText(record, oldPath);
    addJournalText(record, newPath);
    addJournalText(record, uuid);
    return appendJournal(record);
}

bool VirtualFilesystem::syncJournal() {
    std::lock_guard lock(treeLock_);
    if (journalBehind_) return foldJournal();
    FolderJournal* journal = openedJournal();
    return journal != nullptr && journal->sync();
}

bool VirtualFilesystem::foldJournal() {
    std::lock_guard lock(treeLock_);
    const BuiltManifest built = buildManifest();
    return writeFolderLog(built.bytes);
}

bool VirtualFilesystem::writeFolderLog(const std::string& bytes) {
    std::lock_guard lock(treeLock_);
    const std::optional<FolderLogs> logs = journalStore().accountFolderLogs();
    if (!logs) return false;
    if (!logs->writeVelkLog(header_.uuid, bytes)) {
        logError(LogCategory::Sync) << "Folder " << header_.uuid
                                    << ": its manifest could not be written to the folder logs";
        return false;
    }
    std::uint64_t entries = 0;
    for (const auto& [key, names] : directories_) entries += names.size();
    journalFoldEntries_ = entries;
    // The log holds every change now; a journal that cannot be emptied is replayed over it
    // harmlessly at the next start, but no later record may follow it there.
    FolderJournal* journal = openedJournal();
    journalBehind_ = journal == nullptr || !journal->clear();
    if (journalBehind_) journal_.reset();
    return true;
}

std::size_t VirtualFilesystem::replayJournal(const std::vector<std::string>& records) {
    std::lock_guard lock(treeLock_);
    std::size_t applied = 0;
    for (const std::string& record : records) {
        if (record.empty()) continue;
        JournalTexts texts(std::string_view(record).substr(1));
        const std::optional<std::string_view> first = texts.next();
        const std::optional<std::string_view> second = texts.next();
        if (!first || !second) continue;
        switch (record[0]) {
            case kJournalPut: {
                const VFSEntryPtr entry = decodeManifestEntry(*second);
                const std::string dir(*first);
                if (!entry) continue;
                // A directory that is gone since takes nothing in.
                if (dir != "/") {
                    const VFSEntryPtr parent = getEntry(dir);
                    if (!parent || parent->type != kDirectoryEntry) continue;
                }
                const std::string path = childPath(dir, entry->name);
                const VFSEntryPtr previous = getEntry(path);
                // The entry stands elsewhere already: a later move of this journal, replayed once
                // before, took it there.
                const VFSEntryPtr indexed = uuidSync_.indexedEntry(entry->uuid);
                if (indexed && indexed != previous) continue;
                if (previous && previous->type == kDirectoryEntry && entry->type != kDirectoryEntry) {
                    deleteEntry(path, true, false);
                }
                directoryFor(VfsKeyProbe(dir)).insert_or_assign(VfsKey(entry->name), entry);
                if (entry->type == kDirectoryEntry) directoryFor(VfsKeyProbe(path));
                markEntryChanged(entry, "journal");
                ++applied;
                break;
            }
            case kJournalRemove: {
                const VFSEntryPtr entry = getEntry(*first);
                if (entry && entry->uuid == *second && deleteEntry(*first, false, false) == 0) ++applied;
                break;
            }
            case kJournalMove: {
                const std::optional<std::string_view> uuid = texts.next();
                const VFSEntryPtr entry = getEntry(*first);
                if (uuid && entry && entry->uuid == *uuid && renameEntry(*first, *second) == 0) ++applied;
                break;
            }
            default:
                break;
        }
    }
    return applied;
}

}  // namespace nimbora
