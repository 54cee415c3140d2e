// What the self-updater's tests serve: an Ed25519 key of their own that signs feeds, and the text of
// an update feed with one record.
#pragma once

#include <openssl/evp.h>

#include <QByteArray>
#include <memory>
#include <stdexcept>
#include <string>

namespace nimbora::test {

class TestFeedKey {
  public:
    TestFeedKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free) {
        if (!key_) {
            throw std::runtime_error("no Ed25519 key");
        }
    }

    // The raw 32-byte public key.
    QByteArray publicKey() const {
        unsigned char raw[32];
        size_t length = sizeof raw;
        if (EVP_PKEY_get_raw_public_key(key_.get(), raw, &length) != 1) {
            throw std::runtime_error("no raw public key");
        }
        return QByteArray(reinterpret_cast<const char*>(raw), static_cast<qsizetype>(length));
    }

    // The 64-byte signature of `message`.
    std::string sign(const std::string& message) const {
        const std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        unsigned char signature[64];
        size_t length = sizeof signature;
        if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
            EVP_DigestSign(context.get(), signature, &length,
                           reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
            throw std::runtime_error("signing failed");
        }
        return std::string(reinterpret_cast<const char*>(signature), length);
    }

  private:
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key_;
};

// One update record's texts, each as it stands in the feed.
struct TestFeedRecord {
    std::string title = "Nimbora 9.0";
    std::string version = "9.0.0.1";
    std::string pubDate = "Thu, 17 Dec 2026 12:00:00 GMT";
    std::string platform = "linux";
    std::string releaseNotesLink;
    std::string downloadLink;
    std::string md5Sum = "0123456789abcdef0123456789abcdef";
    std::string sha256 = std::string(64, 'a');
    std::string size = "1000";

    std::string element() const {
        return "  <Nimbora>\n    <title>" + title + "</title>\n    <version>" + version +
               "</version>\n    <pubDate>" + pubDate + "</pubDate>\n    <platform>" + platform +
               "</platform>\n    <releaseNotesLink>" + releaseNotesLink +
               "</releaseNotesLink>\n    <downloadLink>" + downloadLink + "</downloadLink>\n    <md5Sum>" +
               md5Sum + "</md5Sum>\n    <sha256>" + sha256 + "</sha256>\n    <size>" + size +
               "</size>\n  </Nimbora>\n";
    }
    // A whole feed of this record.
    std::string feed() const {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<updates>\n" + element() + "</updates>\n";
    }
};

}  // namespace nimbora::test
