/*
 * Maps a folder name to its files under one root and reads and writes the encrypted log and
 * journal there. File names come from the folder name and the user's uuid, keys from the given key
 * or the account's data key plus the folder name, so reads must pass the same name and key as
 * writes. A log is written twice, as a stamped copy and as the current one, and only the current
 * one is read back.
 */
#include "core/blockstore/FolderLogs.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <system_error>
#include <utility>

#include "core/blockstore/RecordEncryption.h"
#include "core/runtime/CoreFolders.h"
#include "core/runtime/FileHelpers.h"
#include "core/runtime/Sha256.h"

namespace nimbora {

// Builds a dash, then year, month, day and hour in two digits each: 5 March 2024 at 15:07 gives
// "-24030503". The hour runs from 01 to 12, so 03:07 that day gives the same text.
std::string folderLogStamp(LocalTime time) {
    using namespace std::chrono;
    const local_days day = floor<days>(time);
    const year_month_day date{day};
    const hh_mm_ss<seconds> clock{time - day};
    const int hour = static_cast<int>(clock.hours().count()) % 12;
    // The remainder keeps the sign of the year, so negative years are shifted by 100 below to stay
    // within two digits.
    const int year = static_cast<int>(date.year()) % 100;
    char text[16];
    std::snprintf(text, sizeof text, "-%02d%02u%02u%02d", year < 0 ? year + 100 : year,
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  hour == 0 ? 12 : hour);
    return text;
}

FolderLogs::FolderLogs(std::filesystem::path root, RecordStoreAccount account, LocalClock clock)
    : root_(std::move(root)), account_(std::move(account)), clock_(std::move(clock)) {}

std::filesystem::path FolderLogs::defaultRoot() {
    return appSupportPath("velk");
}

std::string FolderLogs::fileName(std::string_view name) const {
    return saltedSha256Hex(std::string(name) + account_.userUuid());
}

std::string FolderLogs::keyText(std::string_view key, std::string_view name) const {
    std::string text = key.empty() ? account_.dataKey() : std::string(key);
    // Appending the name gives folders that share a key different key texts.
    text += name;
    return text;
}

std::filesystem::path FolderLogs::currentPath(std::string_view name) const {
    return joinPath(root_, fileName(name));
}

std::filesystem::path FolderLogs::stampedPath(std::string_view name, LocalTime time) const {
    return joinPath(root_, fileName(name) + folderLogStamp(time));
}

std::filesystem::path FolderLogs::journalPath(std::string_view name) const {
    return joinPath(root_, fileName(name) + ".journal");
}

std::unique_ptr<FolderJournal> FolderLogs::openJournal(std::string_view name, std::string_view key) const {
    std::error_code error;
    // An error is not reported here; without the directory, the journal's first append fails to
    // open its file and returns false.
    std::filesystem::create_directories(root_, error);
    return std::make_unique<FolderJournal>(journalPath(name), keyText(key, name));
}

std::vector<std::string> FolderLogs::readJournal(std::string_view name, std::string_view key) const {
    try {
        return FolderJournal::read(journalPath(name), keyText(key, name));
    } catch (const std::exception&) {
        // A failure looks the same to the caller as a journal without records.
        return {};
    }
}

bool FolderLogs::writeVelkLog(std::string_view name, std::string_view data, std::string_view key) const {
    try {
        // Encrypted once, before any file is touched, so both copies hold identical bytes and a
        // cipher exception leaves the disk unchanged.
        const std::string record = encryptString(keyText(key, name), data, kRecordCompress, true);
        std::filesystem::create_directories(root_);
        // The stamped copy first: a failure there leaves the current copy as it was.
        if (!writeFileAtomically(stampedPath(name, clock_()), record)) return false;
        // When this write fails the result is false, although the stamped copy is already in
        // place.
        return writeFileAtomically(currentPath(name), record);
    } catch (const std::exception&) {
        return false;
    }
}

std::string FolderLogs::readVelkLog(std::string_view name, std::string_view key) const {
    try {
        // The same file checks as the per-uuid records: a regular file below 128 MiB, read whole.
        return UuidRecordStore::readElkFile(currentPath(name), keyText(key, name));
    } catch (const std::exception&) {
        // Callers get an empty text for an exception, not a reason.
        return {};
    }
}

}  // namespace nimbora
