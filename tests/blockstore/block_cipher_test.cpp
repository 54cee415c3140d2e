// The block format: compression choice, header, padding, identifiers, and
// every way a decryption must fail without reading past its buffer.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/blockstore/BlockCipher.h"
#include "core/blockstore/BlockHeader.h"
#include "core/runtime/Hex.h"
#include "core/runtime/Sha256.h"

namespace nimbora {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytesOf(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// The generator is seeded by the caller, so a test sees the same bytes on every run.
Bytes randomBytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    Bytes data(size);
    for (auto& byte : data) byte = static_cast<std::uint8_t>(generator());
    return data;
}

// The plaintext inside a ciphertext (header included), through the cipher alone.
Bytes openCiphertext(const EncryptedBlock& block) {
    std::uint64_t length = 0;
    auto plain = decryptBuffer(block.ciphertext.get(), block.ciphertextLength, block.keypair.key, length);
    // ASSERT_TRUE cannot be used in a function that returns a value, so a failure is recorded here
    // and no bytes are handed back.
    EXPECT_TRUE(plain);
    return plain ? Bytes(plain.get(), plain.get() + length) : Bytes{};
}

Bytes roundTrip(const Bytes& data) {
    auto block = encryptBlock(data.data(), data.size());
    EXPECT_TRUE(block);
    auto plain = decryptBlock(block->keypair.key, block->ciphertext.get(), block->ciphertextLength);
    EXPECT_TRUE(plain);
    return plain ? Bytes(plain->data, plain->data + plain->length) : Bytes{};
}

// Seals an arbitrary plaintext (header and body of our choosing) under `key`.
Bytes seal(const Bytes& plain, const Sha256Hash& key) {
    std::uint64_t length = 0;
    auto sealed = encryptBuffer(nullptr, 0, plain.data(), plain.size(), key, length);
    return Bytes(sealed.get(), sealed.get() + length);
}

// The length goes into the header as given and is not compared with the body, which lets the tests
// below build headers that lie.
Bytes withHeader(bool compressed, std::uint32_t length, const Bytes& body) {
    const BlockHeaderBytes header = encodeBlockHeader(compressed, length);
    Bytes plain(header.size() + body.size());
    std::copy(header.begin(), header.end(), plain.begin());
    std::copy(body.begin(), body.end(), plain.begin() + header.size());
    return plain;
}

// The reference output: zlib's own one-call compress at its default level. `size` goes in as the
// room available and comes back as the bytes written.
Bytes zlibCompress(const Bytes& data) {
    uLongf size = compressBound(data.size());
    Bytes out(size);
    EXPECT_EQ(compress(out.data(), &size, data.data(), data.size()), Z_OK);
    out.resize(size);
    return out;
}

}  // namespace

TEST(BlockCipherTest, HundredLettersCompressInto32Bytes) {
    const Bytes data(100, 'a');
    std::uint64_t reported = 0;
    auto block = encryptBlock(data.data(), data.size(), nullptr, &reported);
    ASSERT_TRUE(block);
    // The letters shrink to 12 bytes; with the 8-byte header that makes 20, padded to 32.
    EXPECT_EQ(block->ciphertextLength, 32u);
    EXPECT_EQ(reported, 32u);
    EXPECT_EQ(block->keypair.region, 0);
    // The key is the hash of the plaintext, while the identifier is the hash of the ciphertext.
    EXPECT_EQ(block->keypair.key, sha256Digest(data));
    EXPECT_EQ(block->keypair.blockId,
              sha256Digest(std::span<const std::uint8_t>(block->ciphertext.get(), block->ciphertextLength)));

    const Bytes plain = openCiphertext(*block);
    ASSERT_EQ(plain.size(), 20u);
    // Byte 1 is the compression flag, and bytes 4 to 7 hold the uncompressed length, lowest byte
    // first: 0x64 is 100.
    EXPECT_EQ(Bytes(plain.begin(), plain.begin() + 8),
              (Bytes{0x00, 0x01, 0x00, 0x00, 0x64, 0x00, 0x00, 0x00}));
    EXPECT_EQ(roundTrip(data), data);
}

TEST(BlockCipherTest, CompressionThresholdsAndPadding) {
    struct Case {
        Bytes data;
        std::uint8_t flag;
        std::uint64_t ciphertextLength;
    };
    // Padding adds 1 to 16 bytes, so a plaintext that already fills its last cipher block grows by
    // a whole one. The 23-byte text makes 31 with its header and ends at 32; one more letter makes
    // 32 and ends at 48. The random 1000 bytes do not shrink: 1008 is 63 blocks, so the ciphertext
    // has 64. Empty data is a bare header of 8 bytes, padded to 16.
    const std::vector<Case> cases = {
        {bytesOf("twenty bytes of text"), 0, 32},  // 28 bytes padded to 32
        {Bytes(32, 'b'), 0, 48},                   // exactly 32: never compressed; 40 -> 48
        {Bytes(33, 'b'), 1, 32},                   // 11 compressed bytes + header
        {bytesOf("twenty-four bytes of tx"), 0, 32},
        {bytesOf("twenty-four bytes of txt"), 0, 48},  // 32 bytes gain a whole padding block
        {randomBytes(1000, 7), 0, cipherLength(1008)},
        {{}, 0, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data.size());
        auto block = encryptBlock(c.data.data(), c.data.size());
        ASSERT_TRUE(block);
        EXPECT_EQ(block->ciphertextLength, c.ciphertextLength);
        const Bytes plain = openCiphertext(*block);
        ASSERT_GE(plain.size(), 8u);
        EXPECT_EQ(plain[1], c.flag);
        // The header holds the length before compression: 33 for the compressed case, not its 11
        // bytes.
        EXPECT_EQ(plain[4] | plain[5] << 8 | plain[6] << 16 | plain[7] << 24,
                  static_cast<int>(c.data.size()));
        EXPECT_EQ(roundTrip(c.data), c.data);
    }
}

TEST(BlockCipherTest, CompressedBodyAsLongAsThePlaintextIsUsed) {
    // 51 patterned bytes and 13 letters: zlib's output is exactly 64 bytes.
    Bytes data;
    for (int i = 0; i < 51; ++i) data.push_back(static_cast<std::uint8_t>((i * 37 + 11) % 251));
    data.resize(64, 'a');
    // Guards the premise: if zlib gave another length for this input, the checks below would no
    // longer stand on the boundary where both lengths are equal.
    ASSERT_EQ(zlibCompress(data).size(), data.size());

    std::uint64_t compressedLength = 0;
    EXPECT_TRUE(compressBuffer(data.data(), data.size(), compressedLength));
    EXPECT_EQ(compressedLength, 64u);
    auto block = encryptBlock(data.data(), data.size());
    EXPECT_EQ(openCiphertext(*block)[1], 1);
    EXPECT_EQ(roundTrip(data), data);

    // The length still holds 64 from the call above, so the next check shows that a refused input
    // resets it.
    EXPECT_FALSE(compressBuffer(nullptr, 100, compressedLength));
    EXPECT_EQ(compressedLength, 0u);
}

TEST(BlockCipherTest, CompressionGivesExactlyZlibsCompressBytes) {
    // Block ids come from these bytes, so they must never drift from what
    // zlib's compress() makes, whatever a thread compressed before.
    Bytes mixed = randomBytes(kBlockSize, 3);
    // One quarter of zeros between random bytes makes zlib meet both kinds of data in a single
    // block.
    std::fill(mixed.begin() + kBlockSize / 4, mixed.begin() + kBlockSize / 2, 0);
    Bytes text;
    while (text.size() < kBlockSize) {
        // The number follows from the text's length so far, so the lines resemble each other
        // without being equal.
        const std::string line = "line " + std::to_string(text.size() % 977) + " of a log file\n";
        text.insert(text.end(), line.begin(), line.end());
    }
    text.resize(kBlockSize);
    const std::vector<Bytes> inputs = {
        Bytes(33, 'b'),
        randomBytes(40, 1),
        bytesOf("a short sentence that repeats, a short sentence"),
        text,
        randomBytes(kBlockSize, 2),
        Bytes(kBlockSize, 0),
        mixed,
        randomBytes(70000, 4),
        Bytes(kBlockSize - 1, 'z'),
    };
    const auto checkAll = [&inputs] {
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            SCOPED_TRACE(i);
            const Bytes& data = inputs[i];
            const Bytes expected = zlibCompress(data);
            std::uint64_t length = 0;
            auto compressed = compressBuffer(data.data(), data.size(), length);
            // Only output longer than the input is refused; equal length is still used, as the
            // test before this one shows.
            if (expected.size() > data.size()) {
                EXPECT_FALSE(compressed);
                continue;
            }
            ASSERT_TRUE(compressed);
            EXPECT_EQ(Bytes(compressed.get(), compressed.get() + length), expected);
        }
    };
    checkAll();
    checkAll();  // the same thread again, every input after a different one
    // A new thread has compressed nothing yet and must still give the same bytes. It is joined
    // before `inputs`, which the lambda holds by reference, goes out of scope.
    std::thread other(checkAll);
    other.join();
}

TEST(BlockCipherTest, FormatMatchesAnIndependentKeyDerivation) {
    // EVP_BytesToKey with SHA-256, count 5: D1 = H^5(K || salt) is the AES key,
    // the first 16 bytes of D2 = H^5(D1 || K || salt) the IV.
    const Bytes data = bytesOf("independent derivation check");
    const Sha256Hash key = sha256Digest(data);
    auto hash5 = [](Bytes input) {
        // The first round hashes the whole input; the other four hash only the 32-byte digest of
        // the round before.
        for (int round = 0; round < 5; ++round) {
            std::uint8_t out[32];
            unsigned size = 0;
            EXPECT_EQ(EVP_Digest(input.data(), input.size(), out, &size, EVP_sha256(), nullptr), 1);
            input.assign(out, out + size);
        }
        return input;
    };
    Bytes first(key.begin(), key.end());
    first.insert(first.end(), blockSalt().begin(), blockSalt().end());
    const Bytes aesKey = hash5(first);
    // `first` still holds the key and the salt, so appending it to D1 gives the input of the
    // second digest.
    Bytes second = aesKey;
    second.insert(second.end(), first.begin(), first.end());
    // All 32 bytes are kept, but AES in CBC mode reads only the first 16 as its IV.
    const Bytes iv = hash5(second);

    // At 28 bytes the text is under the compression threshold, so the expected plaintext is a
    // header with a clear flag and the text as it is.
    Bytes plain = withHeader(false, static_cast<std::uint32_t>(data.size()), data);
    // Room for the most that padding can add: the 36 bytes of plaintext become 48, and the buffer
    // has 52.
    Bytes expected(plain.size() + 16);
    int n1 = 0, n2 = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, aesKey.data(), iv.data()), 1);
    ASSERT_EQ(EVP_EncryptUpdate(ctx, expected.data(), &n1, plain.data(), static_cast<int>(plain.size())), 1);
    ASSERT_EQ(EVP_EncryptFinal_ex(ctx, expected.data() + n1, &n2), 1);
    EVP_CIPHER_CTX_free(ctx);
    expected.resize(static_cast<std::size_t>(n1 + n2));

    auto block = encryptBlock(data.data(), data.size());
    EXPECT_EQ(Bytes(block->ciphertext.get(), block->ciphertext.get() + block->ciphertextLength), expected);
}

TEST(BlockCipherTest, EncryptionIsDeterministic) {
    const Bytes data = randomBytes(kBlockSize, 3);
    auto a = encryptBlock(data.data(), data.size());
    auto b = encryptBlock(data.data(), data.size());
    ASSERT_EQ(a->ciphertextLength, b->ciphertextLength);
    EXPECT_TRUE(
        std::equal(a->ciphertext.get(), a->ciphertext.get() + a->ciphertextLength, b->ciphertext.get()));
    EXPECT_EQ(a->keypair.blockId, b->keypair.blockId);

    Bytes changed = data;
    // One flipped bit must reach both values: the key through the hash of the plaintext, the
    // identifier through the changed ciphertext.
    changed[1000] ^= 1;
    auto c = encryptBlock(changed.data(), changed.size());
    EXPECT_NE(c->keypair.key, a->keypair.key);
    EXPECT_NE(c->keypair.blockId, a->keypair.blockId);
}

TEST(BlockCipherTest, ReservedIdentifiers) {
    auto empty = encryptBlock(nullptr, 0);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->ciphertextLength, 16u);
    EXPECT_EQ(openCiphertext(*empty), Bytes(8, 0));
    // Ties the reserved identifier to the format: it must be the hash of what encrypting no data
    // gives, so a change to header, key derivation or padding shows up here.
    EXPECT_EQ(hexEncode(empty->keypair.blockId), emptyBlockId());
    EXPECT_EQ(emptyBlockId().size(), 64u);
    EXPECT_EQ(zeroBlockId(), std::string(64, '0'));
    auto plain = decryptBlock(empty->keypair.key, empty->ciphertext.get(), empty->ciphertextLength);
    // Empty data comes back as a result of length 0, which callers can tell from the null of a
    // failure.
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->length, 0u);
}

TEST(BlockCipherTest, CallersKeypairRecordGetsIdentifierAndKeyOnly) {
    const Bytes data = bytesOf("a block whose keypair alone is wanted");
    HEHKeypair keypair;
    // A value unlike the 0 that a block's own record gets, so that an overwritten region would be
    // noticed.
    keypair.region = 7;
    std::uint64_t reported = 0;
    // Null is the expected answer here and no failure: with a record to fill, the caller gets the
    // length and the keypair but no ciphertext.
    EXPECT_EQ(encryptBlock(data.data(), data.size(), &keypair, &reported), nullptr);
    auto reference = encryptBlock(data.data(), data.size());
    EXPECT_EQ(reported, reference->ciphertextLength);
    EXPECT_EQ(keypair.blockId, reference->keypair.blockId);
    EXPECT_EQ(keypair.key, reference->keypair.key);
    EXPECT_EQ(keypair.region, 7);
}

TEST(BlockCipherTest, WrongKeyFailsWithDecryptFailed) {
    const Bytes data = bytesOf("secret content of a block");
    auto block = encryptBlock(data.data(), data.size());
    Sha256Hash wrong = block->keypair.key;
    // A wrong key can give valid padding by chance; with the data and the flipped bit fixed, the
    // outcome is the same on every run.
    wrong[0] ^= 0x80;
    testing::internal::CaptureStdout();
    auto plain = decryptBlock(wrong, block->ciphertext.get(), block->ciphertextLength);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(plain);
    EXPECT_EQ(out, "Decrypt Failed\n");
    EXPECT_EQ(ERR_peek_error(), 0u);  // nothing left for the thread's next TLS call
}

TEST(BlockCipherTest, DamagedPlaintextsGiveNull) {
    const Sha256Hash key = sha256Digest(std::string_view("damage"));
    const Bytes text = bytesOf("0123456789");
    Bytes stream = zlibCompress(Bytes(100, 'z'));
    Bytes broken = stream;
    broken[broken.size() / 2] ^= 0x55;

    // Each plaintext is sealed properly under the right key, so the cipher accepts it and only the
    // checks on header and body can refuse it. The text has 10 bytes, which makes 11 the first
    // length too many; the stream inflates to 100, so 99 and 101 miss it by one on either side.
    const std::vector<std::pair<std::string, Bytes>> cases = {
        {"shorter than the header", Bytes{0, 0, 0, 0, 1}},
        {"empty plaintext", Bytes{}},
        {"uncompressed length beyond the body", withHeader(false, 11, text)},
        {"uncompressed length far beyond", withHeader(false, 0xffffffffu, text)},
        {"inflated length differs", withHeader(true, 101, stream)},
        {"inflated length short", withHeader(true, 99, stream)},
        {"damaged zlib stream", withHeader(true, 100, broken)},
        {"stream of garbage", withHeader(true, 100, text)},
        {"compressed length above any real stream", withHeader(true, 0xffffffffu, stream)},
    };
    for (const auto& [name, plain] : cases) {
        SCOPED_TRACE(name);
        const Bytes sealed = seal(plain, key);
        EXPECT_FALSE(decryptBlock(key, sealed.data(), sealed.size()));
    }
    // The same seal with sound headers decrypts.
    const Bytes good = seal(withHeader(true, 100, stream), key);
    auto plain = decryptBlock(key, good.data(), good.size());
    ASSERT_TRUE(plain);
    EXPECT_EQ(Bytes(plain->data, plain->data + plain->length), Bytes(100, 'z'));
    // An uncompressed body may be longer than its header says: of the 10 bytes, the first 4 come
    // back and the rest are ignored.
    const Bytes shortBody = seal(withHeader(false, 4, text), key);
    plain = decryptBlock(key, shortBody.data(), shortBody.size());
    ASSERT_TRUE(plain);
    EXPECT_EQ(Bytes(plain->data, plain->data + plain->length), bytesOf("0123"));
}

TEST(BlockCipherTest, CiphertextsOfBadLengthGiveNull) {
    const Bytes data = bytesOf("some block content");
    auto block = encryptBlock(data.data(), data.size());
    // Captured and dropped, to keep the failure messages out of the test's output.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(decryptBlock(block->keypair.key, block->ciphertext.get(), 0));
    // One byte short is no longer a multiple of the 16-byte cipher block.
    EXPECT_FALSE(decryptBlock(block->keypair.key, block->ciphertext.get(), block->ciphertextLength - 1));
    // Cut at a block boundary, so the length is valid but the padding is lost: the first block
    // holds the header and "some blo", and "o" (111) cannot be a padding count.
    EXPECT_FALSE(decryptBlock(block->keypair.key, block->ciphertext.get(), 16));
    testing::internal::GetCapturedStdout();
}

TEST(BlockCipherTest, InflatedLengthIsBoundedBeforeAllocation) {
    // The argument is the ciphertext's length. Without the 8-byte header 16 bytes remain, each
    // allowed 1032 bytes of output, plus 64 of slack: 16576.
    EXPECT_EQ(maxInflatedLength(24), 1032u * 16 + 64);
    // For very long input the bound stops growing with the length and stays at a fixed ceiling.
    EXPECT_EQ(maxInflatedLength(std::uint64_t{1} << 40), 535822336u + 65536u);
    // The largest length a 32-byte ciphertext may claim: 24 bytes after the header give 1032 * 24
    // + 64 = 24832, and one more is refused below. Only the header is read, so the body need not
    // be a real zlib stream.
    const Bytes plain = withHeader(true, 1032 * 24 + 64, Bytes(12, 1));
    EXPECT_TRUE(readBlockHeader(plain.data(), plain.size(), 32));
    const Bytes over = withHeader(true, 1032 * 24 + 65, Bytes(12, 1));
    EXPECT_FALSE(readBlockHeader(over.data(), over.size(), 32));
    // Zeros compress at deflate's best ratio; a block list or manifest of
    // 8 MiB must still come back.
    const Bytes zeros(8u << 20, 0);
    EXPECT_EQ(roundTrip(zeros), zeros);
}

}  // namespace nimbora
