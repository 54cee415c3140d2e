/*
 * Turns a plaintext block into a ciphertext with its key and identifier, and back. encryptBlock
 * hashes the plaintext for the key, tries compressBuffer, puts the header in front of whichever
 * body results, runs encryptBuffer and hashes the ciphertext; decryptBlock takes the same steps in
 * reverse and checks the header before it inflates. Both directions set up their cipher through
 * startCipher and feed it through updateAll, so key derivation and chunking exist once. State kept
 * between calls is limited to the fetched cipher, the salt, the reserved identifiers and one
 * deflate stream per thread.
 */
#include "core/blockstore/BlockCipher.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <iostream>
#include <new>

#include "core/blockstore/BlockHeader.h"
#include "core/blockstore/CipherFatal.h"
#include "core/runtime/BuildSettings.h"
#include "core/runtime/Hex.h"
#include "core/runtime/Sha256.h"

namespace nimbora {
namespace {

// Part of the block format: another count derives another AES key and IV, so existing blocks would
// no longer decrypt and equal plaintexts would get new identifiers.
constexpr int kKeyDerivationRounds = 5;
constexpr std::size_t kAesKeySize = 32;
constexpr std::size_t kAesIvSize = 16;
// EVP update calls take an int length; longer inputs go in chunks.
constexpr std::uint64_t kMaxUpdate = 1u << 30;

// Fetched once: an implicit fetch on every call would serialise threads.
const EVP_CIPHER* aes256Cbc() {
    static const EVP_CIPHER* const cipher = [] {
        const EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
        // The fallback is OpenSSL's built-in cipher object, used when the fetch gives null. The
        // pointer is held until the process ends, so callers never free it.
        return fetched != nullptr ? fetched : EVP_aes_256_cbc();
    }();
    return cipher;
}

struct CipherContextDeleter {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;

// AES key and IV of one block key; wiped when it goes out of scope.
struct DerivedKey {
    std::uint8_t key[kAesKeySize];
    std::uint8_t iv[kAesIvSize];
    DerivedKey() = default;
    // Copying is off so that no second copy of the key material can outlive the wipe in the
    // destructor.
    DerivedKey(const DerivedKey&) = delete;
    DerivedKey& operator=(const DerivedKey&) = delete;
    // OPENSSL_cleanse rather than memset, which the compiler may drop for an object about to die.
    // sizeof(*this) covers key and IV together.
    ~DerivedKey() { OPENSSL_cleanse(this, sizeof(*this)); }
};

void deriveKey(BlockKey blockKey, DerivedKey& out) {
    // With a 32-byte digest the first hash chain fills the key and the first 16 bytes of the
    // second become the IV, so both depend only on block key and salt. The call reads exactly 8
    // salt bytes and returns the key length, or 0 on failure.
    const int length =
        EVP_BytesToKey(aes256Cbc(), sha256Md(), blockSalt().data(), blockKey.data(),
                       static_cast<int>(blockKey.size()), kKeyDerivationRounds, out.key, out.iv);
    if (length != static_cast<int>(kAesKeySize)) {
        cipherFatal("Key length isn't 32bits.. this OpenSSL won't work " + std::to_string(length));
    }
}

// A context set up for one direction under the AES key and IV of `blockKey`.
CipherContext startCipher(BlockKey blockKey, bool encrypt) {
    // Needed only until the init call: the context keeps its own copy of key and IV, and this one
    // is wiped on return.
    DerivedKey derived;
    deriveKey(blockKey, derived);
    CipherContext ctx(EVP_CIPHER_CTX_new());
    // A context that could not be allocated counts as a failed init, so both cases end in the one
    // fatal check below.
    const int ok = !ctx      ? 0
                   : encrypt ? EVP_EncryptInit_ex(ctx.get(), aes256Cbc(), nullptr, derived.key, derived.iv)
                             : EVP_DecryptInit_ex(ctx.get(), aes256Cbc(), nullptr, derived.key, derived.iv);
    if (ok != 1) cipherFatal(encrypt ? "EncryptInit failed!" : "DecryptInit failed!");
    return ctx;
}

// Feeds `length` bytes through an encrypt or decrypt update; adds the output
// to `produced`. False when a step fails.
template <typename Update>
bool updateAll(Update update, EVP_CIPHER_CTX* ctx, std::uint8_t* output, std::uint64_t& produced,
               const std::uint8_t* input, std::uint64_t length) {
    // Zero length makes no update call, so a null input is fine then. 2.5 GiB goes in as 1, 1 and
    // 0.5 GiB.
    while (length > 0) {
        const std::uint64_t chunk = std::min(length, kMaxUpdate);
        int written = 0;
        if (update(ctx, output + produced, &written, input, static_cast<int>(chunk)) != 1) return false;
        // Output advances by what the cipher wrote, not by what it was fed, because CBC holds back
        // partial blocks. After the 8-byte header nothing is written yet; a 100-byte body then
        // brings the total to 108, of which 96 come out and 12 wait for the final call.
        produced += static_cast<std::uint64_t>(written);
        input += chunk;
        length -= chunk;
    }
    return true;
}

// One deflate stream per thread, set up as zlib's compress() sets up its own
// (default level, 32 KiB window, memLevel 8, default strategy) and reset for
// each block: the same bytes out, without allocating and freeing deflate's
// few hundred KiB of state for every block.
class ThreadDeflater {
  public:
    ThreadDeflater() = default;
    // zlib's internal state points back at its z_stream, so a copied stream would not work, and
    // two owners would end the same state twice.
    ThreadDeflater(const ThreadDeflater&) = delete;
    ThreadDeflater& operator=(const ThreadDeflater&) = delete;
    ~ThreadDeflater() {
        if (ready_) ::deflateEnd(&stream_);
    }

    // Deflates `length` bytes (below 4 GiB) into `output`, which has room for
    // `room` bytes; the compressed length, or nullopt when zlib fails.
    std::optional<std::uint64_t> deflateAll(const std::uint8_t* data, std::uint64_t length,
                                            std::uint8_t* output, std::uint64_t room) {
        if (!ready_) {
            stream_ = z_stream{};
            if (::deflateInit(&stream_, Z_DEFAULT_COMPRESSION) != Z_OK) return std::nullopt;
            // Set only after a successful init, so a failed one is tried again on the next call
            // and the destructor never ends a stream that was not set up.
            ready_ = true;
        } else if (::deflateReset(&stream_) != Z_OK) {
            // The reset also clears whatever an earlier failed deflate left behind, so one bad
            // block does not spoil the thread's stream.
            return std::nullopt;
        }
        stream_.next_in = const_cast<Bytef*>(data);
        stream_.avail_in = static_cast<uInt>(length);
        stream_.next_out = output;
        // The bound for an input just under 4 GiB can exceed what uInt holds, so it is capped
        // instead of wrapping to a small number.
        stream_.avail_out = static_cast<uInt>(std::min<std::uint64_t>(room, UINT_MAX));
        // The whole input must finish in this single call; any other result, such as running out
        // of room, counts as failure.
        if (::deflate(&stream_, Z_FINISH) != Z_STREAM_END) return std::nullopt;
        return stream_.total_out;
    }

  private:
    z_stream stream_{};
    bool ready_ = false;
};

}  // namespace

const std::array<std::uint8_t, kBlockSaltSize>& blockSalt() {
    static const std::array<std::uint8_t, kBlockSaltSize> salt = [] {
        // Two hex digits per byte: a setting of any length but 16 digits stops the build.
        static_assert(settings::kBlockSaltHex.size() == 2 * kBlockSaltSize);
        std::array<std::uint8_t, kBlockSaltSize> bytes{};
        hexDecode(settings::kBlockSaltHex, bytes);
        return bytes;
    }();
    return salt;
}

std::unique_ptr<std::uint8_t[]> compressBuffer(const std::uint8_t* data, std::uint64_t length,
                                               std::uint64_t& compressedLength) {
    compressedLength = 0;
    if (data == nullptr || length <= kMinCompressLength) return nullptr;
    // The worst-case size, so that deflate can finish in one call even when the data grows.
    uLongf room = ::compressBound(static_cast<uLong>(length));
    // Running out of memory here gives null, which encryptBlock takes as "store uncompressed",
    // instead of an exception.
    std::unique_ptr<std::uint8_t[]> output(new (std::nothrow) std::uint8_t[room]);
    if (!output) return nullptr;
    if (length > UINT_MAX) {
        // zlib takes lengths as uInt; compress() feeds longer inputs in parts.
        if (::compress(output.get(), &room, data, static_cast<uLong>(length)) != Z_OK) return nullptr;
    } else {
        // One stream per thread keeps the function reentrant without a lock; its memory stays
        // allocated until the thread ends.
        thread_local ThreadDeflater deflater;
        const auto produced = deflater.deflateAll(data, length, output.get(), room);
        if (!produced) return nullptr;
        room = static_cast<uLongf>(*produced);
    }
    // This comparison decides which body is encrypted, so changing it, even for equal lengths,
    // changes the ciphertext and identifier of the blocks concerned.
    if (room > length) return nullptr;
    compressedLength = room;
    return output;
}

std::uint64_t encryptBuffer(const std::uint8_t* prefix, std::uint16_t prefixLength, const std::uint8_t* data,
                            std::uint64_t length, BlockKey key, std::uint8_t* output) {
    const CipherContext ctx = startCipher(key, true);
    std::uint64_t produced = 0;
    if (prefix != nullptr && prefixLength > 0 &&
        !updateAll(EVP_EncryptUpdate, ctx.get(), output, produced, prefix, prefixLength)) {
        cipherFatal("EncryptionUpdate failed!");
    }
    if (!updateAll(EVP_EncryptUpdate, ctx.get(), output, produced, data, length)) {
        cipherFatal("EncryptionUpdate2 failed!");
    }
    int finalBytes = 0;
    // Writes the held-back bytes plus padding. In the 108-byte case, 12 bytes and 4 of padding
    // make the last 16, for 112 in all, which is cipherLength(108).
    if (EVP_EncryptFinal_ex(ctx.get(), output + produced, &finalBytes) != 1) {
        cipherFatal("EncryptFinal failed!");
    }
    return produced + static_cast<std::uint64_t>(finalBytes);
}

std::unique_ptr<std::uint8_t[]> encryptBuffer(const std::uint8_t* prefix, std::uint16_t prefixLength,
                                              const std::uint8_t* data, std::uint64_t length, BlockKey key,
                                              std::uint64_t& ciphertextLength) {
    // A null prefix counts as zero bytes whatever prefixLength says, matching the form that does
    // the encrypting.
    const std::uint64_t fed = (prefix != nullptr ? prefixLength : 0) + length;
    auto output = std::make_unique_for_overwrite<std::uint8_t[]>(cipherLength(fed));
    ciphertextLength = encryptBuffer(prefix, prefixLength, data, length, key, output.get());
    return output;
}

std::optional<std::uint64_t> decryptBuffer(const std::uint8_t* ciphertext, std::uint64_t length, BlockKey key,
                                           std::uint8_t* output) {
    const CipherContext ctx = startCipher(key, false);
    std::uint64_t produced = 0;
    // A failure leaves nothing on this thread's OpenSSL error queue, where a
    // later TLS call on the same thread would take it for its own.
    if (!updateAll(EVP_DecryptUpdate, ctx.get(), output, produced, ciphertext, length)) {
        ERR_clear_error();
        return std::nullopt;
    }
    int finalBytes = 0;
    // The padding is checked and removed here, so a wrong key usually shows up at this step. An
    // empty ciphertext, or one whose length is not a multiple of 16, fails here too.
    if (EVP_DecryptFinal_ex(ctx.get(), output + produced, &finalBytes) != 1) {
        ERR_clear_error();
        std::cout << "Decrypt Failed" << std::endl;
        return std::nullopt;
    }
    return produced + static_cast<std::uint64_t>(finalBytes);
}

std::unique_ptr<std::uint8_t[]> decryptBuffer(const std::uint8_t* ciphertext, std::uint64_t length,
                                              BlockKey key, std::uint64_t& plaintextLength) {
    plaintextLength = 0;
    // The padding is at least one byte, so the plaintext never fills the buffer.
    auto output = std::make_unique_for_overwrite<std::uint8_t[]>(std::max<std::uint64_t>(length, 1));
    const auto produced = decryptBuffer(ciphertext, length, key, output.get());
    if (!produced) return nullptr;
    plaintextLength = *produced;
    return output;
}

std::unique_ptr<EncryptedBlock> encryptBlock(const std::uint8_t* plaintext, std::uint64_t length,
                                             HEHKeypair* keypair, std::uint64_t* ciphertextLength,
                                             unsigned flags) {
    std::unique_ptr<EncryptedBlock> result;
    if (keypair == nullptr) {
        result = std::make_unique<EncryptedBlock>();
        result->keypair.region = kDefaultRegion;
        // Pointing at the new record's own keypair lets the rest of the function serve both modes;
        // from here on, `result` tells them apart.
        keypair = &result->keypair;
    }
    // Taken from the plaintext before compression, so the key depends on the content alone and not
    // on how it is stored.
    keypair->key = sha256Digest(std::span<const std::uint8_t>(plaintext, length));

    std::uint64_t compressedLength = 0;
    std::unique_ptr<std::uint8_t[]> compressed;
    if ((flags & kBlockCompress) != 0) compressed = compressBuffer(plaintext, length, compressedLength);
    // The header holds the uncompressed length, which decryptBlock uses to size its output. The
    // cast is why the plaintext must stay below 4 GiB.
    const BlockHeaderBytes header =
        encodeBlockHeader(compressed != nullptr, static_cast<std::uint32_t>(length));
    const std::uint8_t* body = compressed ? compressed.get() : plaintext;
    const std::uint64_t bodyLength = compressed ? compressedLength : length;

    std::uint64_t sealedLength = 0;
    // A full block that does not compress feeds 524288 + 8 = 524296 bytes and gives 524304 of
    // ciphertext.
    auto sealed = encryptBuffer(header.data(), static_cast<std::uint16_t>(header.size()), body, bodyLength,
                                keypair->key, sealedLength);
    keypair->blockId = sha256Digest(std::span<const std::uint8_t>(sealed.get(), sealedLength));
    if (result) {
        result->ciphertext = std::move(sealed);
        result->ciphertextLength = static_cast<std::uint32_t>(sealedLength);
    }
    if (ciphertextLength != nullptr) *ciphertextLength = sealedLength;
    return result;
}

std::unique_ptr<DecryptedBlock> decryptBlock(BlockKey key, const std::uint8_t* ciphertext,
                                             std::uint64_t length) {
    std::uint64_t plainLength = 0;
    auto plain = decryptBuffer(ciphertext, length, key, plainLength);
    if (!plain) return nullptr;
    const auto header = readBlockHeader(plain.get(), plainLength, length);
    if (!header) return nullptr;

    auto result = std::make_unique<DecryptedBlock>();
    result->length = header->length;
    if (header->compressed) {
        // The size comes from the decrypted header, so an allocation that fails is reported as
        // null like other failures.
        auto inflated = std::unique_ptr<std::uint8_t[]>(new (std::nothrow) std::uint8_t[header->length]);
        if (!inflated || !inflateExactly(plain.get() + kBlockHeaderSize, plainLength - kBlockHeaderSize,
                                         inflated.get(), header->length)) {
            return nullptr;
        }
        result->data = inflated.get();
        result->owner = std::move(inflated);
    } else {
        // `data` points 8 bytes into the buffer that `owner` keeps alive, and is valid only as
        // long as it. It must be set before the move, which leaves `plain` null.
        result->data = plain.get() + kBlockHeaderSize;
        result->owner = std::move(plain);
    }
    return result;
}

const std::string& emptyBlockId() {
    static const std::string id = [] {
        HEHKeypair keypair;
        // Empty input is never compressed, so this encrypts just the 8-byte header into one
        // 16-byte cipher block. The call returns null because a keypair is given; only the
        // identifier is used.
        encryptBlock(nullptr, 0, &keypair);
        return hexEncode(keypair.blockId);
    }();
    return id;
}

const std::string& zeroBlockId() {
    // The parentheses matter: braces would pick the initializer-list constructor and give a string
    // of two characters.
    static const std::string id(2 * kBlockIdSize, '0');
    return id;
}

}  // namespace nimbora
