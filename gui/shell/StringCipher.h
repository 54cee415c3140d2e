// The settings cipher: a light, reversible, keyed scrambling of short texts kept in the user's
// settings, so that they are not stored as they are. It is an obfuscation under a 64-bit key, not
// a cryptographic cipher: anyone with the program has the key.
//
// Cipher text (bytes): the version 3, a flags byte (kCompressed, kChecksum, kHash), then the
// scrambled body: one random byte, the integrity value (the 16-bit checksum big-endian, or the
// 20-byte SHA-1, or nothing), and the payload (qCompress'd at level 9 or not). The integrity value
// covers the payload as stored. Each body byte is XORed with the previous scrambled byte and key
// byte (position mod 8), the key's bytes taken least significant first. The text form is the
// standard Base64 of the cipher text.
//
// Build one on the stack for one operation; one thread at a time.
#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>
#include <array>

class QRandomGenerator;

namespace nimbora {

class StringCipher {
  public:
    enum CompressionMode {
        CompressionAuto = 0,  // compressed when that makes the payload shorter
        CompressionAlways = 1,
        CompressionNever = 2,
    };
    enum IntegrityMode {
        IntegrityNone = 0,
        IntegrityChecksum = 1,  // CRC-16/X-25 (qChecksum), 2 bytes
        IntegrityHash = 2,      // SHA-1, 20 bytes
    };

    static constexpr char kVersion = 3;
    static constexpr char kCompressed = 0x01;
    static constexpr char kChecksum = 0x02;
    static constexpr char kHash = 0x04;
    // Largest payload deciphering inflates to; a larger one is refused.
    static constexpr qsizetype kMaxInflatedBytes = qsizetype(1) << 20;

    // The keys this build enciphers its settings with: the current one, and the one older
    // versions used (read only, to convert what they stored).
    static quint64 settingsKey();
    static quint64 previousSettingsKey();

    // Compression automatic, integrity checksum. The random first byte of each cipher text comes
    // from `random` (not owned; it must outlive the cipher), by default the system's generator.
    explicit StringCipher(quint64 key, QRandomGenerator* random = nullptr);

    void setCompressionMode(CompressionMode mode) { compressionMode_ = mode; }
    void setIntegrityMode(IntegrityMode mode) { integrityMode_ = mode; }

    QByteArray encryptToByteArray(const QByteArray& plain);
    // The Base64 text of the enciphered UTF-8 bytes of `plain`.
    QString encryptToString(const QString& plain);
    // The Base64 text of the enciphered `plain`.
    QString encryptToString(const QByteArray& plain);
    // The same for UTF-8 text, which either form above would take.
    QString encryptToString(const char* plain) { return encryptToString(QByteArray(plain)); }

    // The plain bytes; empty when `cipher` is no cipher text of this key (wrong version, body too
    // short for its integrity value, failed integrity test, payload that does not inflate within
    // kMaxInflatedBytes).
    QByteArray decryptToByteArray(const QByteArray& cipher) const;
    // The plain text of a Base64 cipher text, read as UTF-8; empty when the text is no Base64 or
    // decryptToByteArray fails.
    QString decryptToString(const QString& cipher) const;

  private:
    std::array<quint8, 8> keyBytes_;  // the key, least significant byte first
    QRandomGenerator* random_;
    CompressionMode compressionMode_ = CompressionAuto;
    IntegrityMode integrityMode_ = IntegrityChecksum;
};

}  // namespace nimbora
