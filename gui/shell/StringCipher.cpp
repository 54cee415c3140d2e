/*
 * Scrambles short texts with a key and restores them. Enciphering compresses first, computes the
 * integrity value over the result, puts a random byte in front and chains the whole by XOR;
 * deciphering undoes these steps in reverse order. The two modes steer enciphering alone, since
 * deciphering learns from the flags byte what was done. Failures come back as empty results, which
 * look the same as an enciphered empty text.
 */
#include "gui/shell/StringCipher.h"

#include <zlib.h>

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QtEndian>
#include <optional>

#include "gui/bridge/GuiLog.h"
#include "gui/shell/ShellBuildSettings.h"

namespace nimbora {
namespace {

constexpr qsizetype kCipherChecksumBytes = 2;
constexpr qsizetype kCipherHashBytes = 20;
constexpr qsizetype kCipherLengthHeaderBytes = 4;  // qCompress's big-endian length of the data

// qCompress(data, 9) undone like qUncompress, but refusing before any inflating a length header
// over kMaxInflatedBytes, and refusing a stream that inflates past its header: qUncompress would
// grow its buffer for such a stream without bound.
std::optional<QByteArray> inflateWithinBound(const QByteArray& packed) {
    if (packed.size() < kCipherLengthHeaderBytes) return std::nullopt;
    const quint32 length = qFromBigEndian<quint32>(packed.constData());
    if (length > StringCipher::kMaxInflatedBytes) {
        logWarning(LogCategory::Gui) << "StringCipher: the payload would inflate to " << length
                                     << " bytes, more than " << StringCipher::kMaxInflatedBytes
                                     << "; refused";
        return std::nullopt;
    }
    // qCompress writes the empty data as its length header alone.
    if (packed.size() == kCipherLengthHeaderBytes) {
        return length == 0 ? std::optional<QByteArray>(QByteArray()) : std::nullopt;
    }
    // At least one byte, so that a length of 0 still gives zlib a real buffer.
    QByteArray plain(qMax<qsizetype>(length, 1), Qt::Uninitialized);
    // Goes in as the room available and comes out as the bytes written. A stream holding more than
    // its header says runs out of room and is refused by the result test; a shorter one is cut to
    // its true size below.
    uLongf plainLength = length;
    const int result =
        ::uncompress(reinterpret_cast<Bytef*>(plain.data()), &plainLength,
                     reinterpret_cast<const Bytef*>(packed.constData()) + kCipherLengthHeaderBytes,
                     uLong(packed.size() - kCipherLengthHeaderBytes));
    if (result != Z_OK) return std::nullopt;
    plain.truncate(qsizetype(plainLength));
    return plain;
}

QByteArray cipherChecksumOf(const QByteArray& payload) {
    const quint16 checksum = qChecksum(payload);  // CRC-16/X-25
    QByteArray bytes(kCipherChecksumBytes, Qt::Uninitialized);
    // A fixed byte order keeps the text independent of the machine: 0x1234 is stored as 0x12,
    // 0x34.
    qToBigEndian(checksum, bytes.data());
    return bytes;
}

}  // namespace

quint64 StringCipher::settingsKey() {
    return shell_settings::kSettingsCipherKey;
}

quint64 StringCipher::previousSettingsKey() {
    return shell_settings::kPreviousSettingsCipherKey;
}

StringCipher::StringCipher(quint64 key, QRandomGenerator* random)
    : random_(random != nullptr ? random : QRandomGenerator::global()) {
    // The key 0x0102030405060708 gives keyBytes_[0] = 0x08 and keyBytes_[7] = 0x01.
    for (size_t i = 0; i < keyBytes_.size(); ++i) keyBytes_[i] = quint8(key >> (8 * i));
}

QByteArray StringCipher::encryptToByteArray(const QByteArray& plain) {
    char flags = 0;
    QByteArray payload = plain;
    if (compressionMode_ != CompressionNever) {
        QByteArray compressed = qCompress(plain, 9);
        // In automatic mode a tie stays uncompressed. Very short texts usually do too, since the
        // length header and the zlib frame outweigh any saving.
        if (compressionMode_ == CompressionAlways || compressed.size() < plain.size()) {
            payload = std::move(compressed);
            flags |= kCompressed;
        }
    }
    QByteArray integrity;
    if (integrityMode_ == IntegrityChecksum) {
        flags |= kChecksum;
        integrity = cipherChecksumOf(payload);
    } else if (integrityMode_ == IntegrityHash) {
        flags |= kHash;
        integrity = QCryptographicHash::hash(payload, QCryptographicHash::Sha1);
    }

    QByteArray body;
    body.reserve(1 + integrity.size() + payload.size());
    // Through the chaining this byte affects every byte after it, so the same text enciphered
    // twice usually looks different.
    body.append(char(random_->generate() & 0xFF));
    body.append(integrity);
    body.append(payload);
    quint8 last = 0;
    for (qsizetype i = 0; i < body.size(); ++i) {
        // With key bytes 0x10 and 0x20, the body 0x41, 0x41 becomes 0x51 (0x41 ^ 0x00 ^ 0x10) and
        // then 0x30 (0x41 ^ 0x51 ^ 0x20).
        last = quint8(body[i]) ^ last ^ keyBytes_[size_t(i) % keyBytes_.size()];
        body[i] = char(last);
    }

    QByteArray cipher;
    cipher.reserve(2 + body.size());
    cipher.append(kVersion);
    cipher.append(flags);
    cipher.append(body);
    return cipher;
}

QString StringCipher::encryptToString(const QString& plain) {
    return encryptToString(plain.toUtf8());
}

QString StringCipher::encryptToString(const QByteArray& plain) {
    return QString::fromLatin1(encryptToByteArray(plain).toBase64());
}

QByteArray StringCipher::decryptToByteArray(const QByteArray& cipher) const {
    if (cipher.isEmpty() || cipher[0] != kVersion) {
        logWarning(LogCategory::Gui) << "Invalid version or not a cyphertext.";
        return {};
    }
    // A lone version byte is read as no flags and an empty body, which gives an empty result.
    const char flags = cipher.size() > 1 ? cipher[1] : char(0);
    QByteArray body = cipher.mid(2);
    quint8 last = 0;
    for (qsizetype i = 0; i < body.size(); ++i) {
        const quint8 scrambled = quint8(body[i]);
        body[i] = char(scrambled ^ last ^ keyBytes_[size_t(i) % keyBytes_.size()]);
        // The chain runs over the scrambled bytes, so the value saved before the overwrite is
        // needed, not the restored one: 0x51, 0x30 under 0x10, 0x20 gives 0x41, 0x41 again.
        last = scrambled;
    }
    body.remove(0, 1);  // the random byte

    if (flags & kChecksum) {
        if (body.size() < kCipherChecksumBytes) return {};
        const QByteArray stored = body.left(kCipherChecksumBytes);
        body.remove(0, kCipherChecksumBytes);
        // Tested before any inflating, and over the payload as stored, just as enciphering
        // computed it. A wrong key normally shows up here.
        if (stored != cipherChecksumOf(body)) return {};
    } else if (flags & kHash) {
        if (body.size() < kCipherHashBytes) return {};
        const QByteArray stored = body.left(kCipherHashBytes);
        body.remove(0, kCipherHashBytes);
        if (stored != QCryptographicHash::hash(body, QCryptographicHash::Sha1)) return {};
    }

    if (flags & kCompressed) {
        std::optional<QByteArray> plain = inflateWithinBound(body);
        return plain ? *plain : QByteArray();
    }
    return body;
}

QString StringCipher::decryptToString(const QString& cipher) const {
    for (const QChar c : cipher) {
        // Refused before toLatin1, which would replace characters it cannot represent.
        if (c.unicode() > 0x7F) return {};
    }
    // By default Qt skips characters outside the Base64 alphabet; this option makes a damaged text
    // fail instead.
    const QByteArray::FromBase64Result decoded =
        QByteArray::fromBase64Encoding(cipher.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) return {};
    return QString::fromUtf8(decryptToByteArray(decoded.decoded));
}

}  // namespace nimbora
