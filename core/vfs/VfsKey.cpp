/*
 * Compares and hashes path keys so that spellings differing only in letter case or Unicode
 * compatibility form count as one path. Each key is reduced to a form, component by component,
 * with a cheap route for pure ASCII; the hash is taken over that form, so equal keys hash alike.
 * Comparison tries hash and form first and splits keys into components only when normalisation has
 * put a "/" inside one, since the form alone then no longer shows where components end. Offsets
 * handed back refer to the original spelling, not to the form.
 */
#include "core/vfs/VfsKey.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <vector>

#include "core/runtime/UnicodeNormalizer.h"

namespace nimbora {
namespace {

bool isAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

void appendAsciiForm(std::string_view text, std::string& form) {
    const std::size_t at = form.size();
    form.resize(at + text.size());
    std::transform(text.begin(), text.end(), form.begin() + static_cast<std::ptrdiff_t>(at),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
}

// The form of well-formed UTF-8 text: NFKC, each UTF-16 unit lower-cased alone, back to UTF-8.
void appendUnicodeForm(std::string_view text, std::string& form) {
    icu::UnicodeString unicode =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    // Without a normalizer, or when normalising fails, the text goes on unnormalised and is only
    // lower-cased.
    if (const icu::Normalizer2* nfkc = nfkcNormalizer()) {
        UErrorCode status = U_ZERO_ERROR;
        if (!nfkc->isNormalized(unicode, status) || U_FAILURE(status)) {
            status = U_ZERO_ERROR;
            icu::UnicodeString normal = nfkc->normalize(unicode, status);
            if (U_SUCCESS(status)) unicode = std::move(normal);
        }
    }
    const std::int32_t length = unicode.length();
    // Lower-casing has to follow NFKC: U+2121 has no lower case of its own but normalises to
    // "TEL", which becomes "tel" only in this order.
    std::u16string lowered(static_cast<std::size_t>(length), u'\0');
    for (std::int32_t i = 0; i < length; ++i) {
        // Simple mappings of BMP characters stay in the BMP; surrogates map to themselves.
        lowered[static_cast<std::size_t>(i)] = static_cast<char16_t>(u_tolower(unicode.charAt(i)));
    }
    for (std::int32_t i = 0; i < length;) {
        UChar32 c;
        U16_NEXT(lowered.data(), i, length, c);
        char buffer[U8_MAX_LENGTH];
        std::int32_t written = 0;
        U8_APPEND_UNSAFE(buffer, written, c);
        form.append(buffer, static_cast<std::size_t>(written));
    }
}

// The form of one component: well-formed runs through appendUnicodeForm, other bytes as they are.
void appendComponentForm(std::string_view text, std::string& form) {
    if (isAscii(text)) {
        appendAsciiForm(text, form);
        return;
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t runStart = 0;
    // U8_NEXT gives a negative c for ill-formed bytes and moves i past them. For "A", byte FF,
    // "B", the run "A" becomes "a", FF is copied as it is, and the last run adds "b";
    // normalisation never reaches across the bad byte.
    for (std::int32_t i = 0; i < length;) {
        const std::int32_t start = i;
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (c >= 0) continue;
        appendUnicodeForm(
            text.substr(static_cast<std::size_t>(runStart), static_cast<std::size_t>(start - runStart)),
            form);
        form.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
        runStart = i;
    }
    appendUnicodeForm(text.substr(static_cast<std::size_t>(runStart)), form);
}

// The key form of `key`; `slashInComponent` tells whether a component's form holds "/".
std::string keyForm(std::string_view key, bool& slashInComponent) {
    std::string form;
    form.reserve(key.size());
    slashInComponent = false;
    if (isAscii(key)) {
        appendAsciiForm(key, form);
        return form;
    }
    for (std::size_t start = 0;;) {
        const std::size_t slash = key.find('/', start);
        const std::size_t before = form.size();
        appendComponentForm(
            key.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start),
            form);
        // The component was cut at "/", so a "/" in its form can only come from normalisation, as
        // when U+FF0F becomes "/". Searching from `before` skips the separators already appended.
        if (form.find('/', before) != std::string::npos) slashInComponent = true;
        if (slash == std::string_view::npos) break;
        form.push_back('/');
        start = slash + 1;
    }
    return form;
}

std::uint32_t hashForm(std::string_view form) {
    std::uint32_t h = 0;
    for (const char c : form) {
        // Going through int8_t gives the same hash whether char is signed or not: byte C3 widens
        // to FFFFFFC3 either way.
        const auto widened =
            static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int8_t>(c)));
        h ^= widened + 0x9e3779b9u + (h << 6) + (h >> 2);
    }
    return h;
}

// A key's "/"-separated components with the offset at which each ends in the key.
struct Component {
    std::string form;
    std::size_t end;
};

// Empty components are kept, so there is always at least one. "/a/bc" gives "" ending at 0, "a" at
// 2 and "bc" at 5.
std::vector<Component> componentsOf(std::string_view key) {
    std::vector<Component> components;
    for (std::size_t start = 0;;) {
        const std::size_t slash = key.find('/', start);
        const std::size_t end = slash == std::string_view::npos ? key.size() : slash;
        std::string form;
        appendComponentForm(key.substr(start, end - start), form);
        components.push_back({std::move(form), end});
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return components;
}

}  // namespace

std::string vfsKeyForm(std::string_view key) {
    bool slashInComponent = false;
    return keyForm(key, slashInComponent);
}

std::uint32_t vfsPathHash(std::string_view key) {
    return hashForm(vfsKeyForm(key));
}

bool vfsPathEquals(std::string_view a, std::string_view b) {
    return sameVfsKey(a, VfsKeyForm(a), b, VfsKeyForm(b));
}

// keyForm writes slashInComponent while `form` is being initialised, so a default initialiser for
// that flag must not run after the one for `form`, or it would wipe the result.
VfsKeyForm::VfsKeyForm(std::string_view spelling) : form(keyForm(spelling, slashInComponent)) {
    hash = hashForm(form);
}

bool sameVfsKey(std::string_view a, const VfsKeyForm& aForm, std::string_view b, const VfsKeyForm& bForm) {
    if (aForm.hash != bForm.hash || aForm.slashInComponent != bForm.slashInComponent ||
        aForm.form != bForm.form) {
        return false;
    }
    // With the flag set on both sides, equal forms may still hide different paths. Writing U+FF0F
    // as [/], "x[/]y/z" and "x/y[/]z" both have the form "x/y/z", but their components are "x/y",
    // "z" and "x", "y/z".
    if (!aForm.slashInComponent) return true;
    const std::vector<Component> mine = componentsOf(a);
    const std::vector<Component> theirs = componentsOf(b);
    return std::equal(mine.begin(), mine.end(), theirs.begin(), theirs.end(),
                      [](const Component& x, const Component& y) { return x.form == y.form; });
}

bool VfsKey::operator==(const VfsKey& other) const {
    return sameVfsKey(spelling_, form_, other.spelling_, other.form_);
}

std::optional<std::size_t> VfsKey::offsetBelow(const VfsKey& prefix) const {
    // The root needs its own case because its form ends in the separator, so the boundary test
    // below would refuse "/a". Every key counts as below it from offset 0, except "/" itself,
    // which has nothing below and gives 1.
    if (prefix.spelling_ == "/") return spelling_ == "/" ? spelling_.size() : 0;
    if (!form_.slashInComponent && !prefix.form_.slashInComponent) {
        const std::string& p = prefix.form_.form;
        const std::string& mine = form_.form;
        // The next character must be a separator, or "/ab" would pass as lying below "/a".
        if (mine.compare(0, p.size(), p) != 0 || (mine.size() > p.size() && mine[p.size()] != '/')) {
            return std::nullopt;
        }
        // Every "/" of both forms and spellings is a separator: the part below begins at the
        // spelling's next "/" after as many as the prefix holds.
        std::size_t from = 0;
        std::size_t offset = 0;
        // Separators are counted because byte lengths of form and spelling can differ: U+FB01
        // takes three bytes, its form "fi" two. For prefix "/a" and key "/A/b" the count is 2, the
        // second "/" is at 2, and "/b" is the part below; key "/A" has no second "/" and gives its
        // full length.
        for (auto n = std::count(p.begin(), p.end(), '/') + 1; n > 0; --n) {
            offset = spelling_.find('/', from);
            if (offset == std::string::npos) return spelling_.size();
            from = offset + 1;
        }
        return offset;
    }
    const std::vector<Component> mine = componentsOf(spelling_);
    const std::vector<Component> theirs = componentsOf(prefix.spelling_);
    if (theirs.size() > mine.size() ||
        !std::equal(theirs.begin(), theirs.end(), mine.begin(),
                    [](const Component& a, const Component& b) { return a.form == b.form; })) {
        return std::nullopt;
    }
    return mine[theirs.size() - 1].end;
}

}  // namespace nimbora
