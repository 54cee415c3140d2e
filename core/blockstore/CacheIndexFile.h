// The index file "cacheConfig.dat" of the "cache" store: one line per access record, in identifier
// order, "<id> <first access> <last access> <score> <hits>" ending in CR LF. Times are ISO 8601
// basic local time, the score is a float in six significant digits (the shorter of fixed and
// exponent notation), hits are unsigned decimal; numbers use the classic "C" rules.
//
// Sample: "ab12...12 20120914T134507 20120915T081200 0.25 3\r\n"
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "core/blockstore/ExpirationRecord.h"

namespace nimbora {

inline constexpr std::string_view kIndexFileName = "cacheConfig.dat";

// Access records by identifier, ordered by byte-wise comparison of the identifiers.
using ExpirationRecords = std::map<std::string, ExpirationRecord>;

// Appends the line of one record, CR LF included. A score that is not finite is written as 0.
void appendIndexLine(std::string& out, std::string_view id, const ExpirationRecord& record);

enum class IndexLineKind {
    Record,  // a whole record
    Skip,    // blank, or a bad identifier or time: go on with the next line
    End,     // a score or hit count that does not parse: reading ends here
};

struct IndexLine {
    IndexLineKind kind = IndexLineKind::Skip;
    std::string id;
    ExpirationRecord record;
};

// Parses one line (fields separated by any white space; a trailing CR is white space). A score
// must be a finite float; the hit count plain decimal digits.
IndexLine parseIndexLine(std::string_view line);

// Reads the index at `path`, handing each record to `onRecord`, until a line ends the reading, the
// file ends or `stopRequested` returns true. A missing or unreadable file yields no records.
void readIndexFile(const std::filesystem::path& path, const std::function<bool()>& stopRequested,
                   const std::function<void(IndexLine&&)>& onRecord);

// The whole file text of `records`.
std::string formatIndex(const ExpirationRecords& records);

}  // namespace nimbora
