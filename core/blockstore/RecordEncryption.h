// Encryption of records and texts under a key text of the caller's choosing:
// the cipher and header of the block format (BlockCipher.h) with the SHA-256 of
// the key text as block key. Deterministic: the same key text and record give
// the same ciphertext everywhere. Reentrant.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace nimbora {

// encryptString flags; only bits 0 and 2 count.
inline constexpr unsigned kRecordCompress = 0x01;  // header form, compressed from 100 bytes on
inline constexpr unsigned kRecordRaw = 0x05;       // the record alone: no header, no compression
inline constexpr std::size_t kRecordCompressMin = 100;

// Header form (flags & 5 != 5): the 8-byte block header and the record, zlib
// compressed when flags bit 0 is set, the record has at least 100 bytes and the
// result is strictly shorter. Raw form (flags & 5 == 5): the record alone.
// `hashKey` true keys the cipher with SHA-256(keyText) (every caller passes
// true); false takes `keyText` itself as the 32-byte key. Never fails: a cipher
// failure, or an unhashed key text of another length, is fatal (CipherFatal.h).
std::string encryptString(std::string_view keyText, std::string_view record, unsigned flags,
                          bool hashKey = true);

// Reads the header form when `rawLength` is 0, else the raw form, returning the
// first `rawLength` bytes. The empty string on every failure: a wrong key
// ("Decrypt Failed" on stdout), an unhashed key text that is not 32 bytes, damaged data, a failed or short
// inflation, a length that reaches beyond the decrypted bytes.
std::string decryptString(std::string_view keyText, std::string_view ciphertext, bool hashKey = true,
                          std::uint32_t rawLength = 0);

}  // namespace nimbora
