/*
 * Derives the login and recovery secrets from texts, and wraps or unwraps the account's data key
 * under them. bcryptWithFixedSalt gives the secret; secretVerifier hashes it for the service,
 * while wrapDataKey and unwrapDataKey use it as key text. Failure comes back as an empty string or
 * nullopt, which callers must test before using the result as a key.
 */
#include "core/session/AccountSecrets.h"

#include <crypt.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "core/blockstore/BlockCipher.h"
#include "core/blockstore/RecordEncryption.h"
#include "core/runtime/BuildSettings.h"
#include "core/runtime/Hex.h"
#include "core/runtime/Sha256.h"

namespace nimbora {
namespace {

// 7 characters of "$2a$12$", 22 of salt and 31 of hash make 60.
constexpr std::size_t kBcryptTextSize = 60;

// The crypt work area holds copies of the input: wiped before it is freed.
struct CryptDataDeleter {
    void operator()(crypt_data* data) const {
        OPENSSL_cleanse(data, sizeof *data);
        delete data;
    }
};

}  // namespace

std::string bcryptWithFixedSalt(std::string_view text) {
    const std::string phrase(text);
    const std::string setting(settings::kBcryptSetting);
    std::unique_ptr<crypt_data, CryptDataDeleter> data(new crypt_data{});  // zero-filled, as crypt_rn wants
    const char* hashed =
        crypt_rn(phrase.c_str(), setting.c_str(), data.get(), static_cast<int>(sizeof *data));
    // A failure may arrive as null or as a text starting with "*"; the length test also rejects
    // output of any other form. The text lies inside the work area, so the return copies it before
    // the deleter wipes that area.
    if (hashed == nullptr || hashed[0] == '*' || std::strlen(hashed) != kBcryptTextSize) return {};
    return hashed;
}

std::string secretVerifier(std::string_view text) {
    // The second hash runs over the first digest's bytes, not its hex digits; hashing the hex text
    // would give a verifier that matches nothing stored.
    return hexEncodeString(sha256Binary(sha256Binary(text)));
}

std::string wrapDataKey(std::string_view keyText, std::string_view dataKey) {
    return hexEncodeString(encryptString(keyText, dataKey, kRecordRaw));
}

std::optional<std::string> unwrapDataKey(std::string_view wrappedHex, std::string_view keyText,
                                         bool hashKey) {
    if (wrappedHex.size() != kWrappedDataKeyHexDigits) return std::nullopt;
    const std::string wrapped = hexDecode(wrappedHex);
    std::array<std::uint8_t, kBlockKeySize> key{};
    if (hashKey) {
        key = sha256Digest(keyText);
    } else {
        const std::string keyBytes = hexDecode(keyText);
        // 64 hex digits give the 32 bytes needed. Without this test a longer text would be copied
        // past the end of the array, and a shorter one would leave zero bytes in the key.
        if (keyBytes.size() != key.size()) return std::nullopt;
        std::copy(keyBytes.begin(), keyBytes.end(), key.begin());
    }
    // decryptString's raw mode would cut a longer plaintext to the asked length: the exact length
    // is needed here.
    std::uint64_t plainLength = 0;
    const auto plain = decryptBuffer(reinterpret_cast<const std::uint8_t*>(wrapped.data()), wrapped.size(),
                                     key, plainLength);
    OPENSSL_cleanse(key.data(), key.size());
    if (!plain) return std::nullopt;
    std::optional<std::string> dataKey;
    // Another length leaves dataKey empty but doesn't return yet, so the plaintext is wiped on
    // both paths.
    if (plainLength == kDataKeySize) dataKey.emplace(reinterpret_cast<const char*>(plain.get()), plainLength);
    OPENSSL_cleanse(plain.get(), plainLength);
    return dataKey;
}

}  // namespace nimbora
