// The folder logs that folder_logs_crash_helper writes and folder_logs_test checks: one record
// name, rewritten with record 0, 1, 2, ... of one account; each record's content follows from its
// number alone.
#pragma once

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <system_error>

#include "core/blockstore/FolderLogs.h"

namespace nimbora::test {

inline constexpr const char* kCrashLogName = "folder-uuid";

inline FolderLogs crashTestFolderLogs(const std::filesystem::path& root) {
    return FolderLogs(root, {[] { return std::string("crash-user"); }, [] { return std::string(32, 'k'); }});
}

// "record <number>\n" and 1 MiB of bytes that do not compress, so that a write takes a while.
inline std::string crashTestLogRecord(std::size_t number) {
    std::string record = "record " + std::to_string(number) + "\n";
    std::mt19937_64 random(number);
    const std::size_t header = record.size();
    record.resize(header + (std::size_t{1} << 20));
    for (std::size_t i = header; i < record.size(); ++i) record[i] = static_cast<char>(random() & 0xff);
    return record;
}

// The number of a whole record; nullopt for anything else.
inline std::optional<std::size_t> crashTestLogNumber(const std::string& record) {
    constexpr std::size_t kDigits = 7;  // after "record "
    std::size_t number = 0;
    const char* const end = record.data() + record.size();
    const auto [parsed, error] =
        std::from_chars(record.data() + std::min(kDigits, record.size()), end, number);
    if (record.rfind("record ", 0) != 0 || error != std::errc() || record != crashTestLogRecord(number)) {
        return std::nullopt;
    }
    return number;
}

}  // namespace nimbora::test
