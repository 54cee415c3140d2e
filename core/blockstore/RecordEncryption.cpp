/*
 * Turns a key text and a record into ciphertext and back, on top of the block cipher. Encryption
 * derives the block key, optionally compresses, puts a header in front and seals; decryption
 * undoes these steps in reverse, taking the record's length and form from the header. Raw records
 * skip header and compression, so their reader must supply the length. The two directions differ
 * on failure: encryption treats it as fatal, decryption returns an empty string.
 */
#include "core/blockstore/RecordEncryption.h"

#include <algorithm>
#include <array>
#include <memory>
#include <new>
#include <optional>

#include "core/blockstore/BlockCipher.h"
#include "core/blockstore/BlockHeader.h"
#include "core/blockstore/CipherFatal.h"
#include "core/runtime/Sha256.h"

namespace nimbora {
namespace {

// The block key of a key text: its SHA-256, or with `hashKey` false the text
// itself, which must then be a 32-byte key.
std::optional<std::array<std::uint8_t, kBlockKeySize>> recordKey(std::string_view keyText, bool hashKey) {
    // Hashing accepts a key text of any length, even an empty one, and always yields 32 bytes.
    if (hashKey)
        return sha256Digest(std::span(reinterpret_cast<const std::uint8_t*>(keyText.data()), keyText.size()));
    if (keyText.size() != kBlockKeySize) return std::nullopt;
    std::array<std::uint8_t, kBlockKeySize> key;
    std::copy_n(keyText.begin(), key.size(), key.begin());
    return key;
}

constexpr auto kHeaderLength = static_cast<std::uint16_t>(kBlockHeaderSize);

const std::uint8_t* bytes(std::string_view text) {
    return reinterpret_cast<const std::uint8_t*>(text.data());
}

}  // namespace

std::string encryptString(std::string_view keyText, std::string_view record, unsigned flags, bool hashKey) {
    const auto recordKeyBytes = recordKey(keyText, hashKey);
    // The key is dereferenced right after this, so cipherFatal must not return.
    if (!recordKeyBytes) cipherFatal("Unhashed key text isn't 32 bytes");
    const auto& key = *recordKeyBytes;
    std::uint64_t sealedLength = 0;
    std::unique_ptr<std::uint8_t[]> sealed;
    // Both bits of the mask must be set for the raw form: 0x04 alone still gets a header, without
    // compression.
    if ((flags & kRecordRaw) == kRecordRaw) {
        sealed = encryptBuffer(nullptr, 0, bytes(record), record.size(), key, sealedLength);
    } else {
        std::uint64_t compressedLength = 0;
        std::unique_ptr<std::uint8_t[]> compressed;
        if ((flags & kRecordCompress) != 0 && record.size() >= kRecordCompressMin) {
            compressed = compressBuffer(bytes(record), record.size(), compressedLength);
            // A result that saves nothing is dropped. The null pointer then selects both the
            // uncompressed mark in the header and the original bytes as payload, so the two cannot
            // disagree.
            if (compressed && compressedLength >= record.size()) compressed.reset();
        }
        // The length stored is the one before compression; decryptString sizes its output buffer
        // by it.
        const BlockHeaderBytes header =
            encodeBlockHeader(compressed != nullptr, static_cast<std::uint32_t>(record.size()));
        sealed = compressed ? encryptBuffer(header.data(), kHeaderLength, compressed.get(), compressedLength,
                                            key, sealedLength)
                            : encryptBuffer(header.data(), kHeaderLength, bytes(record), record.size(), key,
                                            sealedLength);
    }
    return std::string(reinterpret_cast<const char*>(sealed.get()), sealedLength);
}

std::string decryptString(std::string_view keyText, std::string_view ciphertext, bool hashKey,
                          std::uint32_t rawLength) {
    const auto recordKeyBytes = recordKey(keyText, hashKey);
    if (!recordKeyBytes) return {};
    const auto& key = *recordKeyBytes;
    std::uint64_t plainLength = 0;
    const auto plain = decryptBuffer(bytes(ciphertext), ciphertext.size(), key, plainLength);
    if (!plain) return {};
    const char* text = reinterpret_cast<const char*>(plain.get());
    // A raw record carries no length of its own. With rawLength 20 and 32 decrypted bytes the
    // first 20 are returned; with 40 the result is empty.
    if (rawLength != 0) {
        if (rawLength > plainLength) return {};
        return std::string(text, rawLength);
    }
    const auto header = readBlockHeader(plain.get(), plainLength, ciphertext.size());
    if (!header) return {};
    // This copy makes no bounds check itself and depends on readBlockHeader having accepted the
    // length.
    if (!header->compressed) return std::string(text + kBlockHeaderSize, header->length);

    std::string record;
    // The length comes from the file's data, so a buffer that cannot be allocated counts as
    // unreadable input and does not throw to the caller.
    try {
        record.resize(header->length);
    } catch (const std::bad_alloc&) {
        return {};
    }
    if (!inflateExactly(plain.get() + kBlockHeaderSize, plainLength - kBlockHeaderSize,
                        reinterpret_cast<std::uint8_t*>(record.data()), header->length)) {
        return {};
    }
    return record;
}

}  // namespace nimbora
