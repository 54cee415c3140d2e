/*
 * Cuts a reply line at its colons into views and turns single fields into checked numbers; the
 * views point into the caller's line, which has to outlive them.
 */
#include "core/session/ReplyFields.h"

#include <charconv>

namespace nimbora {

std::vector<std::string_view> splitReply(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t colon = line.find(':', start);
        if (colon == std::string_view::npos) {
            fields.push_back(line.substr(start));
            return fields;
        }
        fields.push_back(line.substr(start, colon - start));
        start = colon + 1;
    }
}

std::optional<std::int64_t> parseDecimal(std::string_view text) {
    // std::from_chars takes a leading "-" but no "+", so the plus is cut off first. "+-5" is
    // turned down here, as it would otherwise read as -5.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return std::nullopt;
    }
    if (text.empty() || text == "-") return std::nullopt;
    std::int64_t value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || ptr != end) return std::nullopt;
    return value;
}

std::optional<std::int64_t> parseAnnouncedLength(std::string_view field) {
    if (field.empty()) return 0;
    return parseDecimal(field);
}

}  // namespace nimbora
