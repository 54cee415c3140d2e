/*
 * Computes SHA-256 through OpenSSL contexts, in one shot or incrementally. The plain digests pass
 * through digestInto, which sets up a context, feeds it once and finishes it; the salted forms go
 * through SaltedSha256Hasher, which keeps its context between updates and adds the salt at the
 * end. An OpenSSL failure surfaces as an exception rather than as a wrong digest.
 */
#include "core/runtime/Sha256.h"

#include <openssl/evp.h>

#include <new>
#include <stdexcept>

#include "core/runtime/BuildSettings.h"
#include "core/runtime/Hex.h"

namespace nimbora {

const EVP_MD* sha256Md() {
    // Initialisation of a static local is thread-safe, so concurrent first callers share one
    // fetch. The result is kept for the life of the process and is never freed.
    static const EVP_MD* const md = [] {
        const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        return fetched != nullptr ? fetched : EVP_sha256();
    }();
    return md;
}

namespace {

struct MdContext {
    MdContext() : ctx(EVP_MD_CTX_new()) {
        if (ctx == nullptr) throw std::bad_alloc();
        init(ctx);
    }
    ~MdContext() { EVP_MD_CTX_free(ctx); }
    MdContext(const MdContext&) = delete;
    MdContext& operator=(const MdContext&) = delete;

    static void init(EVP_MD_CTX* c) {
        if (EVP_DigestInit_ex(c, sha256Md(), nullptr) != 1) throw std::runtime_error("SHA-256 init failed");
    }
    EVP_MD_CTX* ctx;
};

void feed(EVP_MD_CTX* ctx, const void* data, std::size_t size) {
    // An empty view may carry a null pointer, so nothing is passed to OpenSSL for size 0.
    if (size != 0 && EVP_DigestUpdate(ctx, data, size) != 1)
        throw std::runtime_error("SHA-256 update failed");
}

// `out` must have room for 32 bytes. The context accepts no further data afterwards.
void finish(EVP_MD_CTX* ctx, std::uint8_t* out) {
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(ctx, out, &size) != 1 || size != kSha256Size) {
        throw std::runtime_error("SHA-256 final failed");
    }
}

void digestInto(const void* data, std::size_t size, std::uint8_t* out) {
    MdContext md;
    feed(md.ctx, data, size);
    finish(md.ctx, out);
}

}  // namespace

Sha256Hash sha256Digest(std::span<const std::uint8_t> data) {
    Sha256Hash hash;
    digestInto(data.data(), data.size(), hash.data());
    return hash;
}

Sha256Hash sha256Digest(std::string_view data) {
    Sha256Hash hash;
    digestInto(data.data(), data.size(), hash.data());
    return hash;
}

void sha256Digest(std::span<const std::uint8_t> data, std::span<std::uint8_t, kSha256Size> output) {
    digestInto(data.data(), data.size(), output.data());
}

std::string sha256Binary(std::string_view text) {
    // The result is raw bytes and may contain NULs, so its length must travel with it.
    std::string digest(kSha256Size, '\0');
    digestInto(text.data(), text.size(), reinterpret_cast<std::uint8_t*>(digest.data()));
    return digest;
}

void saltedSha256Hex(std::string_view data, std::string& output) {
    SaltedSha256Hasher hasher;
    hasher.update(data);
    // Assigned only after the digest is complete, so `data` may view `output` itself, and an
    // exception leaves `output` unchanged.
    output = hasher.hexDigest();
}

std::string saltedSha256Hex(std::string_view data) {
    std::string text;
    saltedSha256Hex(data, text);
    return text;
}

void SaltedSha256Hasher::ContextDeleter::operator()(EVP_MD_CTX* context) const {
    EVP_MD_CTX_free(context);
}

SaltedSha256Hasher::SaltedSha256Hasher() : context_(EVP_MD_CTX_new()) {
    if (!context_) throw std::bad_alloc();
    MdContext::init(context_.get());
}

SaltedSha256Hasher::~SaltedSha256Hasher() = default;

void SaltedSha256Hasher::update(std::string_view text) {
    // A non-empty hex_ marks the context as finalised, and feeding it again would be an error.
    if (hex_.empty()) feed(context_.get(), text.data(), text.size());
}

void SaltedSha256Hasher::update(std::span<const std::uint8_t> data) {
    if (hex_.empty()) feed(context_.get(), data.data(), data.size());
}

std::string SaltedSha256Hasher::hexDigest() {
    if (hex_.empty()) {
        auto* ctx = context_.get();
        // The salt goes in after the last update, so feeding "a" then "b" gives the same digest as
        // feeding "ab" at once.
        feed(ctx, settings::kHashSalt.data(), settings::kHashSalt.size());
        Sha256Hash digest;
        finish(ctx, digest.data());
        hexEncode(digest, hex_);
    }
    return hex_;
}

}  // namespace nimbora
