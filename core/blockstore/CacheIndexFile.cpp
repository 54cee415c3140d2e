/*
 * Turns access records into index text and back. formatIndex writes each record through
 * appendIndexLine, while readIndexFile feeds lines to parseIndexLine and acts on the kind it
 * returns: hand over, pass by or stop.
 */
#include "core/blockstore/CacheIndexFile.h"

#include <array>
#include <charconv>
#include <cmath>
#include <fstream>
#include <optional>

#include "core/blockstore/BlockFile.h"

namespace nimbora {
namespace {

constexpr std::string_view kWhiteSpace = " \t\r\n\v\f";
constexpr std::size_t kFieldCount = 5;

// Splits `line` at white space into at most kFieldCount fields; returns how many were found.
std::size_t splitFields(std::string_view line, std::array<std::string_view, kFieldCount>& fields) {
    std::size_t count = 0;
    std::size_t at = line.find_first_not_of(kWhiteSpace);
    // Text after the fifth field is ignored.
    while (at != std::string_view::npos && count < kFieldCount) {
        // The last field has no white space after it, so find_first_of gives npos and the minimum
        // turns that into the line's end.
        const std::size_t end = std::min(line.find_first_of(kWhiteSpace, at), line.size());
        fields[count++] = line.substr(at, end - at);
        at = line.find_first_not_of(kWhiteSpace, end);
    }
    return count;
}

// from_chars stops at the first character it can't use, so "3x" parses as 3 with `stop` at the x;
// comparing `stop` with the end refuses it.
template <class T>
std::optional<T> parseWhole(std::string_view text) {
    T value{};
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
    return value;
}

}  // namespace

void appendIndexLine(std::string& out, std::string_view id, const ExpirationRecord& record) {
    std::array<char, 64> number{};
    out.append(id);
    out.push_back(' ');
    out.append(formatIsoBasic(record.firstAccess));
    out.push_back(' ');
    out.append(formatIsoBasic(record.lastAccess));
    out.push_back(' ');
    // A score that isn't finite would be written as text that parseIndexLine takes for the end of
    // the index, losing every record after it.
    const float score = std::isfinite(record.score) ? record.score : 0.0f;
    // Six significant digits: 0.25 stays "0.25" and 1234567 becomes "1.23457e+06".
    auto written =
        std::to_chars(number.data(), number.data() + number.size(), score, std::chars_format::general, 6);
    out.append(number.data(), written.ptr);
    out.push_back(' ');
    written = std::to_chars(number.data(), number.data() + number.size(), record.hits);
    out.append(number.data(), written.ptr);
    out.append("\r\n");
}

IndexLine parseIndexLine(std::string_view line) {
    std::array<std::string_view, kFieldCount> fields{};
    IndexLine parsed;
    const std::size_t count = splitFields(line, fields);
    if (count == 0) return parsed;  // blank

    const std::optional<float> score = count > 3 ? parseWhole<float>(fields[3]) : std::nullopt;
    const std::optional<std::uint64_t> hits = count > 4 ? parseWhole<std::uint64_t>(fields[4]) : std::nullopt;
    // Score and hits are judged before the identifier and times, so a line cut off after three
    // fields ends the reading even if its identifier is bad too.
    if (!score || !std::isfinite(*score) || !hits) {
        parsed.kind = IndexLineKind::End;
        return parsed;
    }
    if (!isValidBlockId(fields[0])) return parsed;
    const std::optional<LocalTime> first = parseIsoBasic(fields[1]);
    const std::optional<LocalTime> last = parseIsoBasic(fields[2]);
    if (!first || !last) return parsed;

    parsed.kind = IndexLineKind::Record;
    parsed.id = std::string(fields[0]);
    parsed.record = ExpirationRecord{*first, *last, *score, *hits};
    return parsed;
}

void readIndexFile(const std::filesystem::path& path, const std::function<bool()>& stopRequested,
                   const std::function<void(IndexLine&&)>& onRecord) {
    std::ifstream in(path, std::ios::binary);
    std::string line;
    // The stop request is asked for before each line; records already handed over stay with the
    // caller.
    while (in && !stopRequested() && std::getline(in, line)) {
        IndexLine parsed = parseIndexLine(line);
        if (parsed.kind == IndexLineKind::End) return;
        if (parsed.kind == IndexLineKind::Record) onRecord(std::move(parsed));
    }
}

std::string formatIndex(const ExpirationRecords& records) {
    std::string text;
    // Identifier 64, two times of 15, four spaces and CR LF make 100, which leaves 12 for score
    // and hits. A longer line only makes the string grow.
    constexpr std::size_t kTypicalLineLength = 112;
    text.reserve(records.size() * kTypicalLineLength);
    for (const auto& [id, record] : records) appendIndexLine(text, id, record);
    return text;
}

}  // namespace nimbora
