/*
 * Changes one value of an INI text by splitting it into lines, editing or inserting one of them
 * and joining them again. writeIniValue reads the whole file, passes the text through setIniValue
 * and writes the result over the file. Lines are rejoined with "\r\n", so bare "\n" endings come
 * back converted and a last line without an ending gains one.
 */
#include "platform/shell/IniFile.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <vector>

namespace nimbora::platform {
namespace {

std::string_view trimmed(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

bool equalIgnoringCase(std::string_view a, std::string_view b) {
    // The sizes are compared first because std::equal reads `b` for the whole length of `a`. The
    // casts matter because tolower is undefined for negative values other than EOF.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// The section a line opens, or nothing when it opens none.
bool sectionName(std::string_view line, std::string_view& name) {
    line = trimmed(line);
    if (line.size() < 2 || line.front() != '[' || line.back() != ']') return false;
    name = trimmed(line.substr(1, line.size() - 2));
    return true;
}

bool isKeyLine(std::string_view line, std::string_view key) {
    const std::size_t equals = line.find('=');
    return equals != std::string_view::npos && equalIgnoringCase(trimmed(line.substr(0, equals)), key);
}

}  // namespace

std::string setIniValue(std::string_view text, std::string_view section, std::string_view key,
                        std::string_view value) {
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < text.size();) {
        // With no further line break, find gives npos and min turns it into the end of the text;
        // `start` then passes that end and the loop stops. "a\n" gives one line, not two.
        const std::size_t end = std::min(text.find('\n', start), text.size());
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.emplace_back(line);
        start = end + 1;
    }

    const std::string entry = std::string(key) + "=" + std::string(value);
    bool inSection = false;
    std::size_t sectionEnd = lines.size();  // where a missing key goes
    bool found = false, sectionFound = false;
    for (std::size_t i = 0; i < lines.size() && !found; ++i) {
        std::string_view name;
        if (sectionName(lines[i], name)) {
            // Only the first section of that name is searched; a later one with the same name is
            // left alone.
            if (inSection) break;
            inSection = equalIgnoringCase(name, section);
            if (inSection) {
                sectionFound = true;
                sectionEnd = i + 1;
            }
            continue;
        }
        if (!inSection) continue;
        if (isKeyLine(lines[i], key)) {
            lines[i] = entry;
            found = true;
        } else if (!trimmed(lines[i]).empty()) {
            // Blank lines do not move the insertion point: for "[A]", "x=1", "", "[B]" it stays at
            // 2, so a new key lands right after "x=1".
            sectionEnd = i + 1;
        }
    }
    if (!found) {
        if (!sectionFound) {
            lines.push_back("[" + std::string(section) + "]");
            sectionEnd = lines.size();
        }
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(sectionEnd), entry);
    }

    std::string out;
    for (const std::string& line : lines) out += line + "\r\n";
    return out;
}

bool writeIniValue(const std::filesystem::path& file, std::string_view section, std::string_view key,
                   std::string_view value) {
    std::string text;
    std::error_code error;
    if (std::filesystem::exists(file, error)) {
        std::ifstream in(file, std::ios::binary);
        if (!in) return false;
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (in.bad()) return false;
    } else if (error) {
        return false;
    }
    // Opening with trunc empties the file, so the old text must be read in full before this.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << setIniValue(text, section, key, value);
    // Closing flushes the buffer, so a write error that shows up only then is still seen by
    // fail().
    out.close();
    return !out.fail();
}

}  // namespace nimbora::platform
