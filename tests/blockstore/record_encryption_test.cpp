// Records under a key text: header and raw forms, thresholds, failures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/blockstore/BlockCipher.h"
#include "core/blockstore/RecordEncryption.h"
#include "core/runtime/Sha256.h"

namespace nimbora {
namespace {

constexpr std::string_view kKeyText = "account data key";

// The plaintext (header included) inside a record's ciphertext.
std::string openRecord(const std::string& ciphertext, std::string_view keyText = kKeyText) {
    // Hashes the key text itself, as encryptString does when its last argument is true, and
    // decrypts below the record layer, so the header stays visible to the tests.
    const Sha256Hash key =
        sha256Digest(std::span(reinterpret_cast<const std::uint8_t*>(keyText.data()), keyText.size()));
    std::uint64_t length = 0;
    auto plain = decryptBuffer(reinterpret_cast<const std::uint8_t*>(ciphertext.data()), ciphertext.size(),
                               key, length);
    EXPECT_TRUE(plain);
    // EXPECT_TRUE does not end the function, so a failed decryption still has to be turned into an
    // empty string here.
    return plain ? std::string(reinterpret_cast<const char*>(plain.get()), length) : std::string();
}

// Makes bytes that compress badly, followed by a run that compresses well. The first patternLength
// bytes start 11, 48, 85 and do not repeat within 251 steps, because 251 is prime; the letter 'a'
// fills the rest. A longer run of 'a' makes the compressed form shorter, so the two lengths tune
// the gain.
std::string patterned(std::size_t patternLength, std::size_t total) {
    std::string text;
    for (std::size_t i = 0; i < patternLength; ++i) text.push_back(static_cast<char>((i * 37 + 11) % 251));
    text.resize(total, 'a');
    return text;
}

}  // namespace

TEST(RecordEncryptionTest, HeaderFormCompressesFrom100BytesWhenStrictlyShorter) {
    struct Case {
        std::string name;
        std::string record;
        unsigned flags;
        char flag;
    };
    // The first two cases sit on either side of the 100-byte threshold. The last two are long and
    // repetitive, so only their flags can keep them uncompressed.
    const std::vector<Case> cases = {
        {"99 letters", std::string(99, 'r'), kRecordCompress, 0},
        {"100 letters", std::string(100, 'r'), kRecordCompress, 1},
        // zlib's output for this record is exactly 100 bytes: no gain.
        {"100 bytes, no gain", patterned(85, 100), kRecordCompress, 0},
        {"flags 0", std::string(200, 'r'), 0, 0},
        {"flags 4", std::string(200, 'r'), 4, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string ciphertext = encryptString(kKeyText, c.record, c.flags, true);
        const std::string plain = openRecord(ciphertext);
        // The header is 8 bytes long; this stops the test before the indexing below could run past
        // a shorter result.
        ASSERT_GE(plain.size(), 8u);
        EXPECT_EQ(plain[1], c.flag);
        // Byte 4 is the low byte of the record's length before compression. It is enough here
        // because no record is longer than 200 bytes.
        EXPECT_EQ(static_cast<std::uint8_t>(plain[4]), c.record.size());
        EXPECT_EQ(decryptString(kKeyText, ciphertext, true, 0), c.record);
    }
    std::uint64_t compressedLength = 0;
    const std::string noGain = patterned(85, 100);
    compressBuffer(reinterpret_cast<const std::uint8_t*>(noGain.data()), noGain.size(), compressedLength);
    // Checks what the "no gain" case rests on: a zlib that compressed these bytes to another
    // length would no longer hit the equal-length boundary.
    EXPECT_EQ(compressedLength, 100u);
}

TEST(RecordEncryptionTest, RawForm) {
    const std::string dataKey(32, '\x5a');
    const std::string ciphertext = encryptString(kKeyText, dataKey, kRecordRaw, true);
    // 32 bytes already fill two cipher blocks, and the padding then adds a whole third one.
    EXPECT_EQ(ciphertext.size(), 48u);
    EXPECT_EQ(openRecord(ciphertext), dataKey);  // no header
    // The last argument is the number of bytes wanted, since the raw form stores no length.
    EXPECT_EQ(decryptString(kKeyText, ciphertext, true, 32), dataKey);
    EXPECT_EQ(encryptString(kKeyText, "", kRecordRaw, true).size(), 16u);
    // More than the decrypted bytes is refused.
    EXPECT_EQ(decryptString(kKeyText, ciphertext, true, 33), "");
    // A header-form ciphertext read raw starts with its header.
    const std::string headed = encryptString(kKeyText, "abc", kRecordCompress, true);
    // 8 header bytes and 3 of data make 11. The compression flag in byte 1 is 0 and the length in
    // byte 4 is 3; the string is built with an explicit size because the literal contains zero
    // bytes.
    EXPECT_EQ(decryptString(kKeyText, headed, true, 11), std::string("\0\0\0\0\3\0\0\0abc", 11));
}

TEST(RecordEncryptionTest, EmptyRecordAndDeterminism) {
    const std::string empty = encryptString(kKeyText, "", kRecordCompress, true);
    // One cipher block, which is what an 8-byte header without data needs.
    EXPECT_EQ(empty.size(), 16u);
    // A failure also gives the empty string, so a caller cannot tell the two apart by the result.
    EXPECT_EQ(decryptString(kKeyText, empty), "");
    const std::string record(5000, 'x');
    // Equal inputs give equal bytes, so nothing random goes into the ciphertext.
    EXPECT_EQ(encryptString(kKeyText, record, kRecordCompress),
              encryptString(kKeyText, record, kRecordCompress));
    EXPECT_NE(encryptString(kKeyText, record, kRecordCompress),
              encryptString("other", record, kRecordCompress));
}

TEST(RecordEncryptionTest, HeaderFormIsTheBlockFormatUnderTheKeyTextsDigest) {
    const std::string record(300, 'q');
    const std::string ciphertext = encryptString(kKeyText, record, kRecordCompress);
    // Goes around decryptString and hands over the digest as the key, which shows that files of
    // the two interfaces can be exchanged.
    auto block = decryptBlock(sha256Digest(kKeyText),
                              reinterpret_cast<const std::uint8_t*>(ciphertext.data()), ciphertext.size());
    ASSERT_TRUE(block);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(block->data), block->length), record);
}

TEST(RecordEncryptionTest, FailuresGiveTheEmptyString) {
    const std::string ciphertext = encryptString(kKeyText, "a record of some length", kRecordCompress);
    testing::internal::CaptureStdout();
    // A failed decryption writes this line to standard output, so it is captured and compared
    // exactly.
    EXPECT_EQ(decryptString("wrong key text", ciphertext), "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Decrypt Failed\n");
    testing::internal::CaptureStdout();
    // 8 header bytes and 23 of text pad to 32, so the first 16 are a whole block that breaks off
    // before the end of the record.
    EXPECT_EQ(decryptString(kKeyText, ciphertext.substr(0, 16)), "");
    EXPECT_EQ(decryptString(kKeyText, ""), "");
    testing::internal::GetCapturedStdout();
    // A raw key text must be the 32-byte key itself.
    EXPECT_EQ(decryptString("short", ciphertext, false), "");
}

TEST(RecordEncryptionTest, UnhashedKeyTextIsTheKey) {
    const std::string key(32, '\x11');
    // With false the key text is not hashed, so it must have exactly the 32 bytes of a key.
    const std::string ciphertext = encryptString(key, "raw keyed", kRecordCompress, false);
    EXPECT_EQ(decryptString(key, ciphertext, false), "raw keyed");
    auto block =
        decryptBlock(std::span<const std::uint8_t, 32>(reinterpret_cast<const std::uint8_t*>(key.data()), 32),
                     reinterpret_cast<const std::uint8_t*>(ciphertext.data()), ciphertext.size());
    ASSERT_TRUE(block);
    EXPECT_EQ(block->length, 9u);
}

}  // namespace nimbora
