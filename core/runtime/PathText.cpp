/*
 * Moves paths across to text and back, and rewrites their leading part either exactly or ignoring
 * case. The exact route walks path elements. The caseless route turns both texts into a comparison
 * form segment by segment, searches there, and uses recorded offset pairs to find the bytes to cut
 * in the original text. Those offsets describe the text as it was scanned, so they are void once
 * it changes.
 */
#include "core/runtime/PathText.h"

#include <unicode/locid.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/runtime/FileHelpers.h"
#include "core/runtime/UnicodeText.h"

namespace nimbora {
namespace {

// A text's comparison form with the offsets at which its canonical segments start, in the form
// and in the text, so that a match found in the form can be mapped back to the text's bytes.
struct CaselessForm {
    std::string form;
    // Both offsets ascend. For "éa" with a two-byte é the form is E, a two-byte accent and A,
    // giving (0,0), (3,2), (4,3): a match of "a" at form offset 3 cuts the text at byte 2.
    std::vector<std::pair<std::size_t, std::size_t>> boundaries;  // (form offset, text offset), then the ends
};

// Appends the comparison form of one well-formed segment. If the normalizer is unavailable or
// fails, the segment is still upper-cased, just not decomposed.
void appendSegmentForm(std::string_view segment, std::string& form) {
    // A lone ASCII character has no decomposition and root upper-casing changes only a to z, so
    // this shortcut gives the same form as the ICU route.
    if (segment.size() == 1 && static_cast<unsigned char>(segment[0]) < 0x80) {
        const char c = segment[0];
        form.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
        return;
    }
    icu::UnicodeString unicode = unicodeFromUtf8(segment);
    if (const icu::Normalizer2* nfd = nfdNormalizer()) {
        UErrorCode status = U_ZERO_ERROR;
        icu::UnicodeString decomposed = nfd->normalize(unicode, status);
        if (U_SUCCESS(status)) unicode = std::move(decomposed);
    }
    unicode.toUpper(icu::Locale::getRoot());
    unicode.toUTF8String(form);
}

CaselessForm caselessForm(std::string_view text) {
    CaselessForm result;
    result.form.reserve(text.size());
    const icu::Normalizer2* nfd = nfdNormalizer();
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::size_t segmentStart = 0;
    // Records where the pending segment begins in form and text before appending its form. An
    // empty segment is skipped, so no boundary is entered twice.
    const auto closeSegment = [&](std::size_t end) {
        if (end == segmentStart) return;
        result.boundaries.emplace_back(result.form.size(), segmentStart);
        appendSegmentForm(text.substr(segmentStart, end - segmentStart), result.form);
        segmentStart = end;
    };
    for (std::int32_t i = 0; i < length;) {
        const auto start = static_cast<std::size_t>(i);
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (c < 0) {
            // Bytes that are not UTF-8 form a segment of their own and compare as they are.
            closeSegment(start);
            result.boundaries.emplace_back(result.form.size(), start);
            result.form.append(text.substr(start, static_cast<std::size_t>(i) - start));
            segmentStart = static_cast<std::size_t>(i);
            continue;
        }
        // A combining mark has no boundary before it and stays with its base letter, so "e" does
        // not match the first half of a decomposed "é". Without a normalizer, single code points
        // are the segments.
        if (nfd == nullptr || nfd->hasBoundaryBefore(c)) closeSegment(start);
    }
    closeSegment(text.size());
    result.boundaries.emplace_back(result.form.size(), text.size());
    return result;
}

// The text offset of a segment boundary at `formOffset`, or npos when none starts there.
std::size_t textOffsetAt(const CaselessForm& folded, std::size_t formOffset) {
    // Zero is the smallest text offset, so the search lands on the first pair whose form offset is
    // not below formOffset.
    const auto it = std::lower_bound(folded.boundaries.begin(), folded.boundaries.end(),
                                     std::pair<std::size_t, std::size_t>(formOffset, 0));
    if (it == folded.boundaries.end() || it->first != formOffset) return std::string::npos;
    return it->second;
}

}  // namespace

std::string toNarrowString(const std::filesystem::path& path) {
    return path.native();
}

std::filesystem::path toWidePath(std::string_view text) {
    return std::filesystem::path(std::string(text));
}

std::filesystem::path replacePathPrefix(const std::filesystem::path& path,
                                        const std::filesystem::path& prefix,
                                        const std::filesystem::path& replacement) {
    auto element = path.begin();
    // Whole elements are compared, so "/a" does not lead "/ab". With path "/a/b/c", prefix "/a/b"
    // and replacement "/x", the loop consumes "/", "a" and "b", leaving "c" to be joined to "/x".
    for (const std::filesystem::path& prefixElement : prefix) {
        if (element == path.end() || element->native() != prefixElement.native()) return path;
        ++element;
    }
    std::filesystem::path result = replacement;
    for (; element != path.end(); ++element) result = joinPath(result, *element);
    return result;
}

std::string replacePathPrefixUtf8(std::string_view path, std::string_view prefix,
                                  std::string_view replacement) {
    return toNarrowString(replacePathPrefix(toWidePath(path), toWidePath(prefix), toWidePath(replacement)));
}

bool isSameOrSubPathIgnoreCase(std::string_view text, std::string_view prefix) {
    const std::string t = caselessForm(text).form;
    const std::string p = caselessForm(prefix).form;
    // The size test keeps the index in range, and the "/" test rejects siblings: "/ab" starts with
    // "/a" but has "B" at offset 2.
    return t == p || (t.size() > p.size() && t.starts_with(p) && t[p.size()] == '/');
}

void replaceFirstIgnoreCase(std::string& text, std::string_view from, std::string_view to) {
    const std::string f = caselessForm(from).form;
    // An empty search text would match at offset 0 and insert the replacement at the front.
    if (f.empty()) return;
    const CaselessForm folded = caselessForm(text);
    // A rejected match moves the search on by one byte. In "ße", whose form is "SSE", searching
    // "s" hits offsets 0 and 1, but neither hit has a boundary at both ends, so the text stays as
    // it is.
    for (std::size_t pos = folded.form.find(f); pos != std::string::npos;
         pos = folded.form.find(f, pos + 1)) {
        // Only a match that starts and ends on segment boundaries stands for whole characters.
        const std::size_t begin = textOffsetAt(folded, pos);
        const std::size_t end = textOffsetAt(folded, pos + f.size());
        if (begin != std::string::npos && end != std::string::npos) {
            text.replace(begin, end - begin, to);
            return;
        }
    }
}

}  // namespace nimbora
