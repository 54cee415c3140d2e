/*
 * Builds the framed message for the command channel: a length, then the command word, a tab and
 * the path. faldrinMessage() accepts only a word of the command table and a path for which
 * pathRefusal() finds no objection, so a message is either complete or not made at all.
 */
#include "platform/faldrin/FaldrinMessage.h"

#include <climits>
#include <cstdint>

#include "platform/faldrin/FaldrinCommands.h"
#include "platform/shell/CommandSocket.h"

namespace nimbora::faldrin {

// PATH_MAX counts the closing zero byte, which is not part of the path's text.
std::size_t longestCarriedPath() {
    return PATH_MAX - 1;
}

bool isValidUtf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        std::uint32_t codePoint = 0;
        if (lead >= 0xc2 && lead <= 0xdf) {
            length = 2;
            codePoint = lead & 0x1f;
        } else if (lead >= 0xe0 && lead <= 0xef) {
            length = 3;
            codePoint = lead & 0x0f;
        } else if (lead >= 0xf0 && lead <= 0xf4) {
            length = 4;
            codePoint = lead & 0x07;
        } else {
            return false;  // a continuation byte, an overlong lead (0xc0, 0xc1) or past 0xf4
        }
        // Must come before the loop below, which reads up to text[i + length - 1].
        if (text.size() - i < length) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xc0) != 0x80) return false;
            // Each continuation byte adds six bits: 0xc3 0xa9 starts as 3 and becomes (3 << 6) |
            // 0x29 = 0xe9.
            codePoint = (codePoint << 6) | (next & 0x3f);
        }
        // The least code point that needs each length, indexed by it. 0xe0 0x80 0x80 decodes to 0,
        // below 0x800, and is refused as overlong.
        constexpr std::uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
        if (codePoint < kLeast[length] || codePoint > 0x10ffff ||
            (codePoint >= 0xd800 && codePoint <= 0xdfff))
            return false;
        i += length;
    }
    return true;
}

// Gives the reason of the first rule broken; an empty text means the path can be sent.
std::string pathRefusal(std::string_view path) {
    if (path.empty()) return "the path is empty";
    if (path.front() != '/') return "the path is relative; give an absolute path";
    if (path.size() > longestCarriedPath())
        return "the path is longer than " + std::to_string(longestCarriedPath()) + " bytes";
    // The tab divides word and path in the payload.
    if (path.find('\t') != std::string_view::npos) return "the path holds a tab, which cannot be sent";
    if (path.find('\0') != std::string_view::npos) return "the path holds a zero byte";
    if (!isValidUtf8(path)) return "the path is not valid UTF-8";
    return {};
}

bool isCarriablePath(std::string_view path) {
    return pathRefusal(path).empty();
}

std::optional<std::string> faldrinMessage(std::string_view word, std::string_view path) {
    if (findFaldrinCommand(word) == nullptr || !isCarriablePath(path)) return std::nullopt;
    std::string payload;
    payload.reserve(word.size() + 1 + path.size());
    payload.append(word).append(1, '\t').append(path);
    // The length covers the payload without itself: "-sync", a tab and "/a" make 8. The path's
    // limit keeps it well within 32 bits.
    const auto length = commandMessageLengthBytes(static_cast<std::uint32_t>(payload.size()));
    return std::string(length.data(), length.size()) + payload;
}

}  // namespace nimbora::faldrin
