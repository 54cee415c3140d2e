/*
 * Checks a detached Ed25519 signature over a whole message in one OpenSSL call. Wrong lengths, a
 * failed allocation or setup and a signature that does not match all give the same false, so a
 * caller cannot tell them apart.
 */
#include "gui/updater/FeedSignature.h"

#include <openssl/evp.h>

#include <memory>

namespace nimbora {

namespace {

// unique_ptr calls these deleters only for non-null pointers, so the early returns below release
// just what was created.
struct FeedKeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct FeedDigestFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

constexpr int kEd25519KeyBytes = 32;
constexpr int kEd25519SignatureBytes = 64;

}  // namespace

bool verifyFeedSignature(const QByteArray& publicKey, const QByteArray& message,
                         const QByteArray& signature) {
    // The lengths are checked first because the key and signature are raw bytes without any
    // framing.
    if (publicKey.size() != kEd25519KeyBytes || signature.size() != kEd25519SignatureBytes) {
        return false;
    }
    const std::unique_ptr<EVP_PKEY, FeedKeyFree> key(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(publicKey.constData()),
        static_cast<size_t>(publicKey.size())));
    const std::unique_ptr<EVP_MD_CTX, FeedDigestFree> context(EVP_MD_CTX_new());
    if (!key || !context) {
        return false;
    }
    // Ed25519 hashes the message itself: no digest is named.
    if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
        return false;
    }
    // Only 1 means a match; OpenSSL may report errors as negative values, which a plain truth test
    // would accept.
    return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.constData()),
                            static_cast<size_t>(signature.size()),
                            reinterpret_cast<const unsigned char*>(message.constData()),
                            static_cast<size_t>(message.size())) == 1;
}

}  // namespace nimbora
