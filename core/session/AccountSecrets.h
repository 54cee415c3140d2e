// The account's derived secrets: bcrypt under the build's fixed setting (settings::kBcryptSetting:
// "$2a$12$" and a fixed 22-character salt), the verifiers the service keeps, and the wrapping of
// the 32-byte data key. Every computer and the service derive the same texts from the same inputs.
//
// None of these values may be logged or shown.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace nimbora {

inline constexpr std::size_t kDataKeySize = 32;
inline constexpr std::size_t kWrappedDataKeyHexDigits = 96;  // 48 bytes: AES-256-CBC of the key

// The 60-character crypt text of `text` ("$2a$12$", the salt, 31 characters of hash), or "" when
// the crypt routine refuses. bcrypt reads at most 72 bytes of its input and stops at a NUL byte.
// Reentrant; takes about a quarter of a second at cost 12.
std::string bcryptWithFixedSalt(std::string_view text);

// 64 lowercase hex digits of SHA-256(SHA-256(text)): the challenge secret of a password hash, and
// the verifiers that account creation sends.
std::string secretVerifier(std::string_view text);

// The data key encrypted in the raw record form under SHA-256(keyText): 96 lowercase hex digits.
std::string wrapDataKey(std::string_view keyText, std::string_view dataKey);

// The reverse of wrapDataKey: decodes the hex text and decrypts it under SHA-256(keyText), or
// with `hashKey` false under keyText read as 64 hex digits. The data key only when exactly 32
// bytes come out; nullopt otherwise.
std::optional<std::string> unwrapDataKey(std::string_view wrappedHex, std::string_view keyText, bool hashKey);

}  // namespace nimbora
