// Reading the fields of reply lines: split on ":" and decimal numbers checked before use.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace nimbora {

// The fields between ":" separators, empty fields kept; an empty line gives one empty field.
std::vector<std::string_view> splitReply(std::string_view line);

// The field at `index`, or an empty field when the line has fewer.
inline std::string_view replyField(const std::vector<std::string_view>& fields, std::size_t index) {
    return index < fields.size() ? fields[index] : std::string_view();
}

// A signed decimal number: an optional "+" or "-" followed by digits and nothing else, within
// 64 bits. Anything else (no digits, another character, overflow) gives nullopt.
std::optional<std::int64_t> parseDecimal(std::string_view text);

// A length announced by a reply: an empty field counts as 0 (nothing follows); otherwise as
// parseDecimal. Callers treat a value below 1 as "nothing follows".
std::optional<std::int64_t> parseAnnouncedLength(std::string_view field);

}  // namespace nimbora
