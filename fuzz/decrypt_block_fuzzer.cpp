// decryptBlock on arbitrary input. The first byte picks what the rest is:
//   even: a ciphertext, decrypted as it is (nearly always "Decrypt Failed");
//   odd:  a plaintext (header and body), sealed under the key first, so the
//         header checks and the inflation see every shape of input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/blockstore/BlockCipher.h"
#include "core/runtime/Sha256.h"

namespace {
// Keeps the reads of the result from being optimised away.
volatile std::uint8_t resultSink;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static const nimbora::Sha256Hash key = nimbora::sha256Digest(std::string_view("fuzz block key"));
    const bool sealPlaintext = (data[0] & 1) != 0;
    ++data;
    --size;

    std::unique_ptr<nimbora::DecryptedBlock> block;
    if (sealPlaintext) {
        std::uint64_t sealedLength = 0;
        const auto sealed = nimbora::encryptBuffer(nullptr, 0, data, size, key, sealedLength);
        block = nimbora::decryptBlock(key, sealed.get(), sealedLength);
    } else {
        block = nimbora::decryptBlock(key, data, size);
    }
    if (block) {
        // Every byte of the result must be readable (the sanitizers check).
        std::uint8_t sum = 0;
        for (std::uint32_t i = 0; i < block->length; ++i) sum ^= block->data[i];
        if (block->length > 0 && block->data == nullptr) std::abort();
        resultSink = sum;
    }
    return 0;
}
