// SHA-256 helpers: raw digests, 32-byte binary digests of text, and the salted hex digest
// (data followed by the build's 26-character salt) behind stored record names and machine ids.
#pragma once

#include <openssl/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace nimbora {

inline constexpr std::size_t kSha256Size = 32;

// SHA-256, fetched once for the process: an implicit fetch on every use would serialise threads.
const EVP_MD* sha256Md();
using Sha256Hash = std::array<std::uint8_t, kSha256Size>;

// Digest of `data`. A NUL-terminated text passed as std::string_view is hashed up to its NUL;
// a std::string is hashed whole, embedded NULs included.
Sha256Hash sha256Digest(std::span<const std::uint8_t> data);
Sha256Hash sha256Digest(std::string_view data);
// Writes the digest of `data` into `output` (which may overlap nothing of `data`).
void sha256Digest(std::span<const std::uint8_t> data, std::span<std::uint8_t, kSha256Size> output);

// The raw 32-byte digest of all bytes of `text`.
std::string sha256Binary(std::string_view text);

// 64 lowercase hex digits of SHA-256(data || salt), the salt being settings::kHashSalt.
std::string saltedSha256Hex(std::string_view data);
// The same text written into `output`, replacing its content.
void saltedSha256Hex(std::string_view data, std::string& output);

// Incremental form of saltedSha256Hex. Used by one thread at a time.
class SaltedSha256Hasher {
  public:
    SaltedSha256Hasher();
    ~SaltedSha256Hasher();

    SaltedSha256Hasher(const SaltedSha256Hasher&) = delete;
    SaltedSha256Hasher& operator=(const SaltedSha256Hasher&) = delete;

    // Feeds bytes; ignored once hexDigest has been called.
    void update(std::string_view text);
    void update(std::span<const std::uint8_t> data);

    // On the first call feeds the salt and finalises; every call returns the same text.
    std::string hexDigest();

  private:
    struct ContextDeleter {
        void operator()(EVP_MD_CTX* context) const;
    };
    std::unique_ptr<EVP_MD_CTX, ContextDeleter> context_;
    std::string hex_;  // empty until the digest is taken
};

}  // namespace nimbora
