// Keys of a folder tree: directory paths ("/", "/Photos/2012") and entry names, compared and
// hashed in their key form while each stored key keeps the spelling it was first stored with.
//
// Key form: Unicode normalisation form KC (the runtime's normaliser; the text stays as it is when
// none is available), then every UTF-16 code unit lower-cased with ICU's simple, locale-free
// mapping (u_tolower: no full mapping, surrogates unchanged), written as UTF-8. It is the same on
// every computer and under every language. Bytes that are not UTF-8 stay as they are, so two
// different undecodable names never become one key.
//
// Keys are equal when their "/"-separated components are equal in key form: NFKC turns a few
// characters into text holding "/" (U+FF0F, U+2100), so "/1／2" and "/1/2" share a form yet stay
// two keys. The hash runs over the whole form, so equal keys always hash alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nimbora {

// The key form of `key`.
std::string vfsKeyForm(std::string_view key);

// Hash of the key form's bytes, each taken as a signed 8-bit value widened to 32 bits:
// h = h ^ (c + 0x9e3779b9 + (h << 6) + (h >> 2)), from h = 0, modulo 2^32.
std::uint32_t vfsPathHash(std::string_view key);

// True when the two keys are one key (component by component in key form).
bool vfsPathEquals(std::string_view a, std::string_view b);

// What a key is compared by: its form, the form's hash, and whether a component's form holds
// "/" (then the form's "/" are not all separators, and comparisons go component by component).
struct VfsKeyForm {
    explicit VfsKeyForm(std::string_view spelling);
    std::uint32_t hash = 0;         // first, so a map's probe of a stored key reads it early
    bool slashInComponent = false;  // before form: the form's computation sets it
    std::string form;
};

class VfsKeyProbe;

// A stored key: its spelling with its form and hash, made once. Immutable.
class VfsKey {
  public:
    explicit VfsKey(std::string_view spelling) : form_(spelling), spelling_(spelling) {}
    explicit VfsKey(const VfsKeyProbe& probe);

    const std::string& spelling() const { return spelling_; }
    const std::string& form() const { return form_.form; }
    std::uint32_t hash() const { return form_.hash; }
    const VfsKeyForm& keyForm() const { return form_; }

    bool operator==(const VfsKey& other) const;

    // When this key is `prefix` or lies below it (its leading components are the prefix's, in key
    // form), the offset in this key's spelling where the part below the prefix begins (the
    // spelling's length for the prefix itself); nothing otherwise. The root "/" has no
    // components, so every key lies below it.
    std::optional<std::size_t> offsetBelow(const VfsKey& prefix) const;

  private:
    VfsKeyForm form_;
    std::string spelling_;
};

// A key to look a stored one up by, borrowing its spelling: the text must outlive the probe.
class VfsKeyProbe {
  public:
    explicit VfsKeyProbe(std::string_view spelling) : spelling_(spelling), form_(spelling) {}

    std::string_view spelling() const { return spelling_; }
    std::uint32_t hash() const { return form_.hash; }
    const VfsKeyForm& keyForm() const { return form_; }

  private:
    std::string_view spelling_;
    VfsKeyForm form_;
};

inline VfsKey::VfsKey(const VfsKeyProbe& probe) : form_(probe.keyForm()), spelling_(probe.spelling()) {}

// True when the two spellings with their forms are one key.
bool sameVfsKey(std::string_view a, const VfsKeyForm& aForm, std::string_view b, const VfsKeyForm& bForm);

// Hash and equality of both tree maps; stored keys are found by a VfsKeyProbe as well.
struct VfsKeyHash {
    using is_transparent = void;
    std::size_t operator()(const VfsKey& key) const noexcept { return key.hash(); }
    std::size_t operator()(const VfsKeyProbe& key) const noexcept { return key.hash(); }
};
struct VfsKeyEqual {
    using is_transparent = void;
    bool operator()(const VfsKey& a, const VfsKey& b) const { return a == b; }
    bool operator()(const VfsKeyProbe& a, const VfsKey& b) const {
        return sameVfsKey(a.spelling(), a.keyForm(), b.spelling(), b.keyForm());
    }
    bool operator()(const VfsKey& a, const VfsKeyProbe& b) const { return (*this)(b, a); }
    bool operator()(const VfsKeyProbe& a, const VfsKeyProbe& b) const {
        return sameVfsKey(a.spelling(), a.keyForm(), b.spelling(), b.keyForm());
    }
};

}  // namespace nimbora
