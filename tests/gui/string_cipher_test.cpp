/*
 * Pins down the cipher text format and what deciphering refuses. A cipher text is a version byte
 * and a flags byte in the clear, then a scrambled body: a random byte, an optional integrity value
 * and the text, compressed or not. The tests go from a vector worked by hand through round trips
 * in the different modes to damaged, foreign and oversized input. A refusal shows as an empty
 * result, which looks the same as a deciphered empty text, so the refusal tests work with input
 * that isn't a valid empty text.
 */
#include <gtest/gtest.h>

#include <QRandomGenerator>
#include <QSet>
#include <QtEndian>
#include <algorithm>
#include <string>
#include <vector>

#include "gui/bridge/GuiLog.h"
#include "gui/shell/StringCipher.h"

namespace nimbora {
namespace {

constexpr quint64 kCipherTestKey = 0x0807060504030201ULL;  // key bytes 01 02 .. 08

// Collects the log's lines while it lives.
class CipherLogLines {
  public:
    // The sink captures this, so the object must stay where it is until the destructor puts the
    // previous sink back.
    CipherLogLines() {
        previous_ = setLogSink([this](LogLevel, std::string_view line) { lines_.emplace_back(line); });
        // A line unlike the last one, so that the next is written rather than counted as a repeat.
        logInfo(LogCategory::Gui) << "collecting the log's lines";
    }
    ~CipherLogLines() { setLogSink(previous_); }
    bool contains(const std::string& line) const {
        return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
    }

  private:
    LogSink previous_;
    std::vector<std::string> lines_;
};

TEST(StringCipherTest, ChecksumIsCrc16X25) {
    // Cipher texts carry qChecksum's value, so if its default variant changed, texts stored
    // earlier would no longer decipher.
    EXPECT_EQ(qChecksum(QByteArrayView("123456789")), 0x906E);
}

// "Hi!" under the key 01..08 with the random byte 0x37: the body 37 | 84 BE (qChecksum("Hi!")
// 0x84BE, big-endian) | 48 69 21 ("Hi!", left uncompressed: qCompress makes it longer), each byte
// XORed with the previous scrambled one and key byte (position mod 8):
//   37^00^01=36  84^36^02=B0  BE^B0^03=0D  48^0D^04=41  69^41^05=2D  21^2D^06=0A
TEST(StringCipherTest, EnciphersAVectorWorkedByHand) {
    QRandomGenerator random(4);
    // Draws from a second generator with the same seed, because a draw from `random` would advance
    // it and the cipher would get a different byte.
    ASSERT_EQ(QRandomGenerator(4).generate() & 0xFF, 0x37u) << "the seed no longer gives 0x37";
    StringCipher cipher(kCipherTestKey, &random);

    const QByteArray expected = QByteArray::fromHex("030236b00d412d0a");
    EXPECT_EQ(cipher.encryptToByteArray("Hi!").toHex(), expected.toHex());
    // The same eight bytes in Base64. Deciphering needs no generator, as the random byte travels
    // in the text.
    EXPECT_EQ(StringCipher(kCipherTestKey).decryptToString("AwI2sA1BLQo="), "Hi!");
}

struct CipherRoundTrip {
    const char* name;
    QString plain;
    StringCipher::CompressionMode compression;
    StringCipher::IntegrityMode integrity;
    char flags;
};

// The flags add up: 0x01 for compressed, 0x02 for a checksum, 0x04 for a hash. Compressed and
// hashed thus gives 0x05, and neither compression nor integrity gives 0x00. In automatic mode the
// compressed bit appears for the repetitive text but not for the empty one or the hash.
TEST(StringCipherTest, RoundTripsWithTheFlagsOfEachMode) {
    const QString hash = "0$2a$12$xQ3vN8kLp2Rt5Wz7Yb1HjeQm4cKpTzWd9LhFs2NaVbXy";
    const std::vector<CipherRoundTrip> cases = {
        {"empty text", "", StringCipher::CompressionAuto, StringCipher::IntegrityChecksum, 0x02},
        {"text that does not shrink", hash, StringCipher::CompressionAuto, StringCipher::IntegrityChecksum,
         0x02},
        {"repetitive text", QString(1000, 'a'), StringCipher::CompressionAuto,
         StringCipher::IntegrityChecksum, 0x03},
        {"always compressed, empty", "", StringCipher::CompressionAlways, StringCipher::IntegrityChecksum,
         0x03},
        {"non-ASCII, hashed", "Ünïcödé 日本 ✓", StringCipher::CompressionAlways, StringCipher::IntegrityHash,
         0x05},
        {"never compressed, no integrity", QString(1000, 'a'), StringCipher::CompressionNever,
         StringCipher::IntegrityNone, 0x00},
    };
    for (const CipherRoundTrip& c : cases) {
        SCOPED_TRACE(c.name);
        StringCipher cipher(StringCipher::settingsKey());
        cipher.setCompressionMode(c.compression);
        cipher.setIntegrityMode(c.integrity);
        const QString text = cipher.encryptToString(c.plain);
        const QByteArray bytes = QByteArray::fromBase64(text.toLatin1());
        // Version, flags and random byte are there even with no integrity value and no text. The
        // assertion also guards the two index accesses below.
        ASSERT_GE(bytes.size(), 3);
        EXPECT_EQ(bytes[0], 3);
        EXPECT_EQ(bytes[1], c.flags);
        // The deciphering object keeps its default modes, so it has to learn compression and
        // integrity from the flags byte.
        EXPECT_EQ(StringCipher(StringCipher::settingsKey()).decryptToString(text), c.plain);
    }
}

TEST(StringCipherTest, EmptyTextGivesVersionFlagsRandomByteAndChecksum) {
    // One byte each for version, flags and random value, plus two for the checksum, makes 5.
    EXPECT_EQ(StringCipher(kCipherTestKey).encryptToByteArray({}).size(), 5);
}

TEST(StringCipherTest, FlippingAnyBitOfTheBodyFailsDeciphering) {
    // The short text stays uncompressed and the 300 equal bytes get compressed, so both ways
    // through deciphering meet damage.
    for (const QByteArray& plain : {QByteArray("0$2a$12$xQ3vN8kLp2Rt5Wz7"), QByteArray(300, 'z')}) {
        const QByteArray cipher = StringCipher(kCipherTestKey).encryptToByteArray(plain);
        ASSERT_EQ(StringCipher(kCipherTestKey).decryptToByteArray(cipher), plain);
        // Starts at 2, the random byte, since version and flags lie outside the integrity value.
        // Because each byte is XORed with the scrambled one before it, a flipped bit also changes
        // the same bit of the following byte.
        for (qsizetype i = 2; i < cipher.size(); ++i) {
            for (int bit = 0; bit < 8; ++bit) {
                QByteArray damaged = cipher;
                damaged[i] = char(damaged[i] ^ (1 << bit));
                EXPECT_TRUE(StringCipher(kCipherTestKey).decryptToByteArray(damaged).isEmpty())
                    << "byte " << i << " bit " << bit << " of " << plain.size() << " bytes";
            }
        }
    }
}

// The outcome doesn't vary from run to run although the text does. Undoing the chain with the
// wrong key leaves each byte XORed with the difference of the two key bytes at its position, and
// the random byte cancels out.
TEST(StringCipherTest, AnotherKeyFailsDeciphering) {
    const QString text = StringCipher(StringCipher::previousSettingsKey()).encryptToString("1hash");
    EXPECT_TRUE(StringCipher(StringCipher::settingsKey()).decryptToString(text).isEmpty());
    EXPECT_EQ(StringCipher(StringCipher::previousSettingsKey()).decryptToString(text), "1hash");
}

TEST(StringCipherTest, WrongVersionIsLoggedAndGivesNothing) {
    const CipherLogLines log;
    // The first byte is version 2, while the cipher writes and expects 3.
    EXPECT_TRUE(StringCipher(kCipherTestKey)
                    .decryptToString(QByteArray("\x02\x02\x10\x20\x30").toBase64())
                    .isEmpty());
    EXPECT_TRUE(log.contains("[gui] warning: Invalid version or not a cyphertext."));
}

TEST(StringCipherTest, TwoEncipheringsDifferAndBothDecipher) {
    QSet<QString> texts;
    for (int i = 0; i < 8; ++i) {
        const QString text = StringCipher(kCipherTestKey).encryptToString("0hash");
        EXPECT_EQ(StringCipher(kCipherTestKey).decryptToString(text), "0hash");
        texts.insert(text);
    }
    // Asks for two different texts and not eight, because a single random byte has 256 values and
    // may well repeat within eight draws.
    EXPECT_GT(texts.size(), 1);
}

// A cipher text of `payload` (integrity checksum, never compressed) whose flags then claim it
// compressed: the flags byte is outside the integrity value.
QByteArray markedCompressed(const QByteArray& payload) {
    StringCipher cipher(kCipherTestKey);
    cipher.setCompressionMode(StringCipher::CompressionNever);
    QByteArray bytes = cipher.encryptToByteArray(payload);
    // The integrity check still passes, so deciphering gets as far as inflating the payload, which
    // is what the callers want to test.
    bytes[1] = char(bytes[1] | StringCipher::kCompressed);
    return bytes;
}

TEST(StringCipherTest, BadInputGivesNothing) {
    QByteArray bomb = qCompress(QByteArray(StringCipher::kMaxInflatedBytes + 1, 'a'), 9);
    QByteArray lyingBomb = bomb;
    // qCompress puts the inflated length in front of the zlib stream as four big-endian bytes.
    // Overwriting them leaves the stream intact, so a limit that trusts the header alone would let
    // this one through.
    qToBigEndian<quint32>(16, lyingBomb.data());  // claims 16 bytes, inflates to over 1 MiB

    // Each entry stops at a different point. With a checksum, the body 11 22 has one byte left
    // after the random byte, where two are needed; the 20-byte body leaves 19 for the hash. The
    // non-ASCII entry is the valid text for "Hi!" with one character added.
    const std::vector<std::pair<const char*, QString>> cases = {
        {"not Base64", "not base64!"},
        {"not ASCII", "AwI2sA1BLQo=Ü"},
        {"empty", ""},
        {"version alone", QByteArray("\x03").toBase64()},
        {"no body, checksum", QByteArray("\x03\x02").toBase64()},
        {"body shorter than its checksum", QByteArray("\x03\x02\x11\x22").toBase64()},
        {"body shorter than its hash", QByteArray("\x03\x04").append(20, '\x01').toBase64()},
        {"inflates past 1 MiB", markedCompressed(bomb).toBase64()},
        {"inflates past its length header", markedCompressed(lyingBomb).toBase64()},
        {"no zlib stream", markedCompressed(QByteArray("\x00\x00\x00\x05garbage", 11)).toBase64()},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(StringCipher(kCipherTestKey).decryptToString(text).isEmpty());
    }
}

// The limit is inclusive: exactly kMaxInflatedBytes comes back whole, and one byte more gives
// nothing, not a shortened text.
TEST(StringCipherTest, InflatesUpToOneMebibyte) {
    const QByteArray largest(StringCipher::kMaxInflatedBytes, 'b');
    EXPECT_EQ(StringCipher(kCipherTestKey)
                  .decryptToByteArray(StringCipher(kCipherTestKey).encryptToByteArray(largest)),
              largest);
    const QByteArray larger = largest + 'b';
    EXPECT_TRUE(StringCipher(kCipherTestKey)
                    .decryptToByteArray(StringCipher(kCipherTestKey).encryptToByteArray(larger))
                    .isEmpty());
}

}  // namespace
}  // namespace nimbora
