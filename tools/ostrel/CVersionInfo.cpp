/*
 * Writes versions as dotted text and parses a strict three-part form by moving a cursor that must
 * end exactly at the end of the text.
 */
#include "tools/ostrel/CVersionInfo.h"

#include <charconv>

namespace nimbora::ostrel {

std::string CVersionInfo::text() const {
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(build) + "." +
           std::to_string(revision);
}

std::optional<CVersionInfo> versionFromTriple(std::string_view text) {
    std::uint16_t parts[3] = {};
    const char* at = text.data();
    const char* const end = text.data() + text.size();
    for (int index = 0; index < 3; ++index) {
        if (index > 0) {
            if (at == end || *at != '.') return std::nullopt;
            ++at;
        }
        // from_chars takes digits only (no sign, no blank) and refuses values past 65535.
        if (at == end || *at < '0' || *at > '9') return std::nullopt;
        // On success next is the first character after the digits, so in "3.16.2" it rests on a
        // dot twice and then on the end.
        const auto [next, error] = std::from_chars(at, end, parts[index]);
        if (error != std::errc()) return std::nullopt;
        at = next;
    }
    if (at != end) return std::nullopt;
    return CVersionInfo{parts[0], parts[1], parts[2], 0};
}

}  // namespace nimbora::ostrel
