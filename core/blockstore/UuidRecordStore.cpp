/*
 * Stores small encrypted records as files whose paths are computed from hashed keys, so no index
 * is needed and reading must repeat exactly the derivation used for writing. Names are normalized
 * before they enter the file name or the key text, which lets differently composed Unicode
 * spellings reach the same record. Lists are built from ordinary records, with a count record that
 * tells the reader how many to try. Failures come back as false or empty results, and reading does
 * not tell a missing record from a damaged one.
 */
#include "core/blockstore/UuidRecordStore.h"

#include <boost/lexical_cast.hpp>
#include <charconv>
#include <cstdio>
#include <exception>
#include <system_error>
#include <utility>

#include "core/blockstore/RecordEncryption.h"
#include "core/runtime/CoreFolders.h"
#include "core/runtime/FileHelpers.h"
#include "core/runtime/Log.h"
#include "core/runtime/Sha256.h"
#include "core/runtime/TextUtils.h"
#include "platform/files/DescriptorFiles.h"

namespace nimbora {
namespace {

// Record files of this size or more are not read.
constexpr std::uintmax_t kMaxRecordFileSize = 134217728;  // 128 MiB

constexpr std::string_view kCountRecord = "count";
constexpr std::string_view kLegacyFolderKey = "default";
// Serves both as a record name and, in readElkUuidList, as a key text by itself.
constexpr std::string_view kLegacyRecordName = "uuid";

// The record files in `folder`: regular files without an extension (temporaries have one).
std::uintmax_t recordFileCount(const std::filesystem::path& folder) {
    // A folder that is missing or cannot be opened counts as 0, which makes readElkList refuse any
    // count above zero.
    std::uintmax_t count = 0;
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
        std::error_code typeError;
        if (it->is_regular_file(typeError) && !it->path().has_extension()) ++count;
    }
    return count;
}

}  // namespace

UuidRecordStore::UuidRecordStore(std::filesystem::path root, RecordStoreAccount account)
    : root_(std::move(root)), account_(std::move(account)) {}

std::filesystem::path UuidRecordStore::defaultRoot() {
    return appSupportPath("elk");
}

std::filesystem::path UuidRecordStore::folderPath(std::string_view folderKey) const {
    // The folder key is hashed as given, without the normalization that record names get, so
    // callers must spell it identically every time.
    return joinPath(root_, saltedSha256Hex(folderKey));
}

std::filesystem::path UuidRecordStore::recordPath(std::string_view name, std::string_view folderKey) const {
    // writeElkRecord builds this same path from its already normalized name; a change to one must
    // be made in the other, or written records are no longer found.
    return joinPath(folderPath(folderKey), saltedSha256Hex(normalizeUtf8Nfkc(name) + account_.userUuid()));
}

std::string UuidRecordStore::recordKeyText(std::string_view keyText, std::string_view normalizedName) const {
    // Mixing in the name gives each record its own key: under data key K, record "count" is
    // encrypted with K + "count", so its file does not decrypt in the place of record "0".
    std::string key = keyText.empty() ? account_.dataKey() : std::string(keyText);
    key += normalizedName;
    return key;
}

bool UuidRecordStore::writeElkRecord(std::string_view name, std::string_view bytes,
                                     std::string_view folderKey, std::string_view keyText) const {
    // Exceptions, such as one from creating the folder, become false here. A cipher failure inside
    // encryptString is fatal and does not pass through this handler.
    try {
        const std::string normalized = normalizeUtf8Nfkc(name);
        const std::string ciphertext =
            encryptString(recordKeyText(keyText, normalized), bytes, kRecordCompress, true);
        const std::filesystem::path folder = folderPath(folderKey);
        std::filesystem::create_directories(folder);
        // Temporary file in the same folder, synced, then renamed over the record.
        return writeFileAtomically(joinPath(folder, saltedSha256Hex(normalized + account_.userUuid())),
                                   ciphertext);
    } catch (const std::exception&) {
        return false;
    }
}

std::string UuidRecordStore::readElkRecord(std::string_view name, std::string_view folderKey,
                                           std::string_view keyText) const {
    return readElkFile(recordPath(name, folderKey), recordKeyText(keyText, normalizeUtf8Nfkc(name)));
}

std::string UuidRecordStore::readElkFile(const std::filesystem::path& path, std::string_view keyText) {
    const FilePtr file = openFile(path, "rb");
    if (!file) return {};
    ItemStatus status;
    // The status is asked of the open descriptor, not the path, so the size belongs to the file
    // being read even if a writer renames a new record into place meanwhile.
    if (!statusOfDescriptor(::fileno(file.get()), status) || status.kind != ItemKind::kFile) return {};
    const auto size = static_cast<std::uintmax_t>(status.size);
    if (size == 0 || size >= kMaxRecordFileSize) return {};
    std::string bytes(size, '\0');
    // Reads the whole size as one item, so a file that has become shorter gives 0 and no partial
    // record reaches the cipher.
    if (std::fread(bytes.data(), size, 1, file.get()) != 1) return {};
    return decryptString(keyText, bytes, true, 0);
}

void UuidRecordStore::removeElkRecord(std::string_view name, std::string_view folderKey) const {
    std::error_code ignored;
    std::filesystem::remove(recordPath(name, folderKey), ignored);
}

std::uintmax_t UuidRecordStore::removeElkFolder(std::string_view folderKey) const {
    std::error_code error;
    const std::uintmax_t removed = std::filesystem::remove_all(folderPath(folderKey), error);
    // On error remove_all returns the largest uintmax_t value, which would look like a huge number
    // of removals. Some files may already be gone when 0 is returned.
    return error ? 0 : removed;
}

bool UuidRecordStore::writeElkList(std::string_view folderKey, const std::vector<std::string>& items) const {
    // Old records go first: replacing five items by two would otherwise leave "2" to "4" behind,
    // and they would inflate the file count that readElkList checks against. The replacement as a
    // whole is not atomic, so a failure partway leaves the old list gone and the new one
    // incomplete.
    removeElkFolder(folderKey);
    bool ok = writeElkRecord(kCountRecord, boost::lexical_cast<std::string>(items.size()), folderKey);
    for (std::size_t i = 0; i < items.size(); ++i) {
        // The write stands left of && so that it runs even after an earlier failure.
        ok = writeElkRecord(boost::lexical_cast<std::string>(i), items[i], folderKey) && ok;
    }
    return ok;
}

std::vector<std::string> UuidRecordStore::readElkList(std::string_view folderKey) const {
    std::vector<std::string> items;
    const std::string countText = readElkRecord(kCountRecord, folderKey);
    if (countText.empty()) return items;
    std::uint32_t count = 0;
    const char* const end = countText.data() + countText.size();
    // from_chars stops at the first non-digit, hence the test against `end`: "12x" parses as 12
    // but is refused. A list of three items has four files, so its count of 3 passes and a damaged
    // count of 900 does not.
    const auto [parsed, error] = std::from_chars(countText.data(), end, count);
    // A count is plain decimal digits and cannot exceed the record files present ("count" among
    // them): anything else is damage, and reading on would try records that never existed.
    if (error != std::errc() || parsed != end || count > recordFileCount(folderPath(folderKey))) {
        logWarning(LogCategory::Transfer)
            << "The record list in " << folderPath(folderKey).filename().string()
            << " has a damaged count; it is read as empty";
        return items;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        // Skipped items close the gap: if record "1" of three is unreadable, record "2" comes back
        // at index 1. An item stored as an empty string is skipped as well, because it reads like
        // a failure.
        std::string item = readElkRecord(boost::lexical_cast<std::string>(i), folderKey);
        if (!item.empty()) items.push_back(std::move(item));
    }
    return items;
}

std::vector<std::string> UuidRecordStore::readElkUuidList() const {
    std::vector<std::string> found;
    const std::filesystem::path folder = folderPath(kLegacyFolderKey);
    // Held in a named string because the key loop below keeps only a view of it.
    const std::string dataKeyText = account_.dataKey() + std::string(kLegacyRecordName);
    const std::string candidates[] = {std::string(kLegacyRecordName),
                                      std::string(kLegacyRecordName) + account_.userUuid()};
    for (const std::string& candidate : candidates) {
        const std::filesystem::path path = joinPath(folder, saltedSha256Hex(candidate));
        // Each file is tried with both keys, since nothing outside the ciphertext tells which one
        // it was written under. A wrong key yields an empty text and is passed over.
        for (std::string_view keyText : {kLegacyRecordName, std::string_view(dataKeyText)}) {
            std::string text = readElkFile(path, keyText);
            if (!text.empty()) found.push_back(std::move(text));
        }
    }
    return found;
}

}  // namespace nimbora
