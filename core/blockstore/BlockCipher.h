// The block format and its cipher. A block is encrypted under the SHA-256 of
// its own plaintext: the plaintext is compressed with zlib when that helps, an
// 8-byte header is put in front, and the whole is encrypted with AES-256-CBC
// under a key and IV derived from the block key and the build's 8-byte block
// salt. The block identifier is the SHA-256 of the ciphertext. No random value
// enters, so equal plaintexts give equal ciphertexts on every computer.
//
// Every function is reentrant. A failing cipher step while encrypting is fatal
// (see CipherFatal.h); decryption failures give null.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/blockstore/BlockResults.h"
#include "core/blockstore/HEHKeypair.h"

namespace nimbora {

inline constexpr std::size_t kBlockSize = 524288;  // content bytes of a full block
inline constexpr std::size_t kBlockHeaderSize = 8;
inline constexpr std::size_t kBlockSaltSize = 8;
inline constexpr std::size_t kCipherBlockSize = 16;
static_assert(kBlockSize == 512 * 1024);

// Header byte 1: bit 0 set when the body is a zlib stream.
inline constexpr std::uint8_t kHeaderCompressed = 0x01;
// encryptBlock flags: bit 0 asks for compression (every caller passes it).
inline constexpr unsigned kBlockCompress = 0x01;
// compressBuffer leaves inputs of this many bytes or fewer alone.
inline constexpr std::uint64_t kMinCompressLength = 32;

using BlockKey = std::span<const std::uint8_t, kBlockKeySize>;

// Ciphertext length for `plainLength` bytes fed to the cipher (PKCS#7 always
// pads, a whole block when the length is a multiple of 16).
constexpr std::uint64_t cipherLength(std::uint64_t plainLength) {
    return (plainLength / kCipherBlockSize + 1) * kCipherBlockSize;
}

// The block salt of this build (settings::kBlockSaltHex).
const std::array<std::uint8_t, kBlockSaltSize>& blockSalt();

// zlib `compress` at the default level. Null (and `compressedLength` 0) when
// `data` is null, `length` is 32 or less, zlib fails, or the result is longer
// than the input; an equally long result counts as a gain.
std::unique_ptr<std::uint8_t[]> compressBuffer(const std::uint8_t* data, std::uint64_t length,
                                               std::uint64_t& compressedLength);

// Encrypts `prefix` (may be null) followed by `data` as one CBC stream under
// `key`. The first form writes to `output`, which has room for
// cipherLength(prefixLength + length) bytes, and returns the ciphertext length;
// the second allocates. Failures are fatal: neither returns without a result.
std::uint64_t encryptBuffer(const std::uint8_t* prefix, std::uint16_t prefixLength, const std::uint8_t* data,
                            std::uint64_t length, BlockKey key, std::uint8_t* output);
std::unique_ptr<std::uint8_t[]> encryptBuffer(const std::uint8_t* prefix, std::uint16_t prefixLength,
                                              const std::uint8_t* data, std::uint64_t length, BlockKey key,
                                              std::uint64_t& ciphertextLength);

// Decrypts `length` bytes under `key` and removes the padding. The first form
// writes to `output` (room for `length` bytes) and returns the plaintext
// length; the second allocates. Null / nullopt when the ciphertext does not
// decrypt (a wrong key or damaged data prints "Decrypt Failed" on stdout).
std::optional<std::uint64_t> decryptBuffer(const std::uint8_t* ciphertext, std::uint64_t length, BlockKey key,
                                           std::uint8_t* output);
std::unique_ptr<std::uint8_t[]> decryptBuffer(const std::uint8_t* ciphertext, std::uint64_t length,
                                              BlockKey key, std::uint64_t& plaintextLength);

// Encrypts one block (plaintext shorter than 4 GiB). Without `keypair` returns
// a new record holding keypair (region 0) and ciphertext. With `keypair`
// writes only its identifier and key (its region stays), discards the
// ciphertext and returns null. Either way the ciphertext length goes to
// `ciphertextLength` when given.
std::unique_ptr<EncryptedBlock> encryptBlock(const std::uint8_t* plaintext, std::uint64_t length,
                                             HEHKeypair* keypair = nullptr,
                                             std::uint64_t* ciphertextLength = nullptr,
                                             unsigned flags = kBlockCompress);

// Decrypts and, when flagged, inflates one block. Null on every failure: a
// wrong key, damaged data, a header that claims more than the block holds.
std::unique_ptr<DecryptedBlock> decryptBlock(BlockKey key, const std::uint8_t* ciphertext,
                                             std::uint64_t length);

// The two reserved identifiers of an empty block, as 64 lowercase hex digits:
// the identifier encryptBlock gives the empty plaintext under this build's
// salt, and 64 "0" digits.
const std::string& emptyBlockId();
const std::string& zeroBlockId();

}  // namespace nimbora
