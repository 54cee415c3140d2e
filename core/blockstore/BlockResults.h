// Result records of the block cipher and of the whole-file upload. Each is
// owned by the caller that receives it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/blockstore/HEHKeypair.h"

namespace nimbora {

// Result of encryptBlock. It starts with the block's keypair record, so its
// first 65 bytes are an HEHKeypair.
struct EncryptedBlock {
    HEHKeypair keypair;
    std::unique_ptr<std::uint8_t[]> ciphertext;
    std::uint32_t ciphertextLength = 0;

    // Frees the ciphertext now; the keypair stays.
    void freeCiphertext() { ciphertext.reset(); }
};

// Result of decryptBlock: `length` plaintext bytes at `data`, which points into
// `owner` (the decrypted buffer past its 8-byte header, or the inflated bytes).
struct DecryptedBlock {
    std::uint8_t* data = nullptr;
    std::unique_ptr<std::uint8_t[]> owner;
    std::uint32_t length = 0;
};

// Result of a whole-file upload.
struct VirtualizeResult {
    std::string text;
    HEHKeypair keypair;
    HEHKeypair contentKeypair;  // keypair of the file's encrypted block list
    std::uint8_t flag = 0;
    std::uint64_t byteTotal = 0;
    std::uint64_t serverByteTotal = 0;          // ciphertext bytes the server held or accepted
    std::uint32_t blockCount = 0;               // 512 KiB blocks of the file
    std::unique_ptr<std::uint8_t[]> blockList;  // blockCount HEHKeypair records, file order
};

}  // namespace nimbora
