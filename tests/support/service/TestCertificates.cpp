/*
 * Builds X.509 certificates in memory with OpenSSL and hands them out as PEM text. A shared helper
 * fills in an unsigned certificate; its caller then adds the extensions and signs last, because
 * the signature covers what was set before it. The authority makes its key and self-signed
 * certificate on construction and signs server certificates with them, giving each a fresh key of
 * its own.
 */
#include "tests/support/service/TestCertificates.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

#include "tests/support/core/TempDir.h"

namespace nimbora::test {

// Owners of OpenSSL objects; not in the anonymous namespace, as TestCertificateAuthority::Keys
// holds them.
template <typename T, void (*Free)(T*)>
struct OpenSslDeleter {
    // Free must return void to fit the template parameter, which BIO_free_all does and BIO_free,
    // returning int, does not.
    void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, OpenSslDeleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, OpenSslDeleter<X509, X509_free>>;

namespace {

using BioPtr = std::unique_ptr<BIO, OpenSslDeleter<BIO, BIO_free_all>>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificate: ") + what + " failed");
}

KeyPtr newKey() {
    KeyPtr key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key generation");
    return key;
}

BioPtr memoryBio() {
    BioPtr bio(BIO_new(BIO_s_mem()));
    check(bio != nullptr, "BIO_new");
    return bio;
}

std::string bioText(BIO* bio) {
    char* data = nullptr;
    // The pointer leads into the BIO's own buffer, so the text is copied out before the caller's
    // BioPtr frees it.
    const long size = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(size));
}

std::string certificateToPem(X509* certificate) {
    BioPtr bio = memoryBio();
    check(PEM_write_bio_X509(bio.get(), certificate) == 1, "PEM encoding");
    return bioText(bio.get());
}

std::string keyToPem(EVP_PKEY* key) {
    BioPtr bio = memoryBio();
    // No cipher is given, so the key is written unencrypted and loads without a passphrase.
    check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "PEM encoding");
    return bioText(bio.get());
}

// Builds the extension from OpenSSL's configuration syntax, such as "critical,CA:TRUE". The
// context supplies the certificates that some values are computed from: "hash" is derived from the
// subject's public key, so that key must be set first.
void addExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    check(extension != nullptr, "extension");
    const bool added = X509_add_ext(certificate, extension, -1) == 1;
    // X509_add_ext stores a copy, so this one is freed here, before the check below can throw.
    X509_EXTENSION_free(extension);
    check(added, "adding an extension");
}

// A certificate for `key` named `commonName`, not yet signed; `issuer` null means self-issued.
CertPtr newCertificate(EVP_PKEY* key, const std::string& commonName, X509* issuer) {
    CertPtr certificate(X509_new());
    check(certificate != nullptr, "X509_new");
    X509* cert = certificate.get();
    // The version field counts from zero: 2 means X.509 v3, which extensions require.
    check(X509_set_version(cert, 2) == 1, "version");
    unsigned char serial[16];
    check(RAND_bytes(serial, sizeof serial) == 1, "serial");
    // Keeps the encoded serial within 16 bytes: a first byte of 0x80 or more would need a zero
    // byte in front to stay positive. For example, 0xff becomes 0x7f.
    serial[0] &= 0x7f;
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    check(number != nullptr && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert)) != nullptr, "serial");
    BN_free(number);
    // The offsets are seconds from now, -86400 and 864000, so a peer whose clock runs a little
    // behind still finds the certificate valid.
    check(X509_gmtime_adj(X509_getm_notBefore(cert), -24 * 3600) != nullptr, "validity");
    check(X509_gmtime_adj(X509_getm_notAfter(cert), 10 * 24 * 3600) != nullptr, "validity");
    X509_NAME* name = X509_get_subject_name(cert);
    check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1,
                                     0) == 1,
          "subject");
    // A self-issued certificate copies its own subject here, so the subject must already be filled
    // in.
    check(X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : name) == 1,
          "issuer");
    check(X509_set_pubkey(cert, key) == 1, "public key");
    return certificate;
}

}  // namespace

struct TestCertificateAuthority::Keys {
    KeyPtr key;
    CertPtr certificate;
};

TestCertificateAuthority::TestCertificateAuthority(const std::string& commonName)
    : keys_(std::make_unique<Keys>()) {
    keys_->key = newKey();
    keys_->certificate = newCertificate(keys_->key.get(), commonName, nullptr);
    X509* cert = keys_->certificate.get();
    addExtension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    addExtension(cert, cert, NID_subject_key_identifier, "hash");
    // X509_sign returns the signature's size, or 0 on failure, hence the comparison with 0 and not
    // 1.
    check(X509_sign(cert, keys_->key.get(), EVP_sha256()) > 0, "signing the CA");
    certificatePem_ = certificateToPem(cert);
}

// Defaulted here, where Keys is complete, because unique_ptr cannot delete the incomplete type the
// header declares.
TestCertificateAuthority::~TestCertificateAuthority() = default;

std::filesystem::path TestCertificateAuthority::writeCertificate(const std::filesystem::path& path) const {
    writeFile(path, certificatePem_);
    return path;
}

IssuedCertificate TestCertificateAuthority::issueServerCertificate(
    const std::vector<std::string>& dnsNames, const std::vector<std::string>& ipAddresses) const {
    KeyPtr key = newKey();
    // The first DNS name wins, then the first IP address, then "server"; the default arguments
    // give "localhost".
    const std::string commonName =
        dnsNames.empty() ? (ipAddresses.empty() ? "server" : ipAddresses[0]) : dnsNames[0];
    CertPtr certificate = newCertificate(key.get(), commonName, keys_->certificate.get());
    X509* cert = certificate.get();
    std::string alternativeNames;
    for (const std::string& dns : dnsNames)
        alternativeNames += (alternativeNames.empty() ? "DNS:" : ",DNS:") + dns;
    for (const std::string& ip : ipAddresses)
        alternativeNames += (alternativeNames.empty() ? "IP:" : ",IP:") + ip;
    addExtension(cert, keys_->certificate.get(), NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert, keys_->certificate.get(), NID_key_usage, "critical,digitalSignature");
    addExtension(cert, keys_->certificate.get(), NID_ext_key_usage, "serverAuth");
    if (!alternativeNames.empty())
        addExtension(cert, keys_->certificate.get(), NID_subject_alt_name, alternativeNames);
    check(X509_sign(cert, keys_->key.get(), EVP_sha256()) > 0, "signing the server certificate");
    return IssuedCertificate{certificateToPem(cert), keyToPem(key.get())};
}

}  // namespace nimbora::test
