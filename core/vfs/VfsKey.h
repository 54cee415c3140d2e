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

// A key with its spelling, form and hash, made once. Immutable.
class VfsKey {
  public:
    VfsKey(std::string_view spelling);  // NOLINT: keys are made from text wherever one is looked up
    VfsKey(const char* spelling) : VfsKey(std::string_view(spelling)) {}
    VfsKey(const std::string& spelling) : VfsKey(std::string_view(spelling)) {}

    const std::string& spelling() const { return spelling_; }
    const std::string& form() const { return form_; }
    std::uint32_t hash() const { return hash_; }

    bool operator==(const VfsKey& other) const;

    // When this key is `prefix` or lies below it (its leading components are the prefix's, in key
    // form), the offset in this key's spelling where the part below the prefix begins (the
    // spelling's length for the prefix itself); nothing otherwise. The root "/" has no
    // components, so every key lies below it.
    std::optional<std::size_t> offsetBelow(const VfsKey& prefix) const;

  private:
    std::string spelling_;
    std::string form_;
    std::uint32_t hash_;
    // A component's form holds "/": the form's "/" are not all separators, so comparisons go
    // component by component.
    bool slashInComponent_;
};

struct VfsKeyHash {
    std::size_t operator()(const VfsKey& key) const noexcept { return key.hash(); }
};
struct VfsKeyEqual {
    bool operator()(const VfsKey& a, const VfsKey& b) const { return a == b; }
};

}  // namespace nimbora
