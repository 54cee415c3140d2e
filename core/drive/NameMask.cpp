#include "core/drive/NameMask.h"

#include <optional>
#include <string>

#include "platform/fskit/KitText.h"

namespace nimbora {
namespace {

// The text with each code point replaced by its simple case folding; unchanged when it is not
// valid text (then it compares exactly).
std::wstring folded(std::wstring_view text) {
    const auto utf8 = fskit::encodeUtf8(text);
    if (!utf8) return std::wstring(text);
    auto back = fskit::decodeUtf8(fskit::foldCase(*utf8));
    return back ? std::move(*back) : std::wstring(text);
}

}  // namespace

bool matchesNameMask(std::wstring_view name, std::wstring_view mask) {
    const std::wstring text = folded(name);
    const std::wstring pattern = folded(mask);
    // Greedy match with one backtrack point: the last "*" seen and where its run ends in the text.
    std::size_t t = 0, p = 0;
    std::optional<std::size_t> star;
    std::size_t starText = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == L'?' || pattern[p] == text[t])) {
            ++t;
            ++p;
        } else if (p < pattern.size() && pattern[p] == L'*') {
            star = p++;
            starText = t;
        } else if (star) {
            p = *star + 1;
            t = ++starText;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == L'*') ++p;
    return p == pattern.size();
}

}  // namespace nimbora
