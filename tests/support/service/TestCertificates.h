// Throw-away certificates made at test time: a certificate authority and the certificates it
// issues, for TLS servers on 127.0.0.1 that clients verify against the test CA.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace nimbora::test {

// A certificate with its private key, both in PEM form.
struct IssuedCertificate {
    std::string certificatePem;
    std::string privateKeyPem;
};

class TestCertificateAuthority {
  public:
    // Generates a new self-signed CA (EC P-256 key, valid from a day ago for ten days).
    explicit TestCertificateAuthority(const std::string& commonName = "Nimbora Test CA");
    ~TestCertificateAuthority();

    TestCertificateAuthority(const TestCertificateAuthority&) = delete;
    TestCertificateAuthority& operator=(const TestCertificateAuthority&) = delete;

    // Writes the CA certificate to `path` (a bundle clients can trust) and returns the path.
    std::filesystem::path writeCertificate(const std::filesystem::path& path) const;

    // A server certificate signed by this CA, naming `dnsNames` and `ipAddresses` (text form,
    // e.g. "127.0.0.1") as subject alternative names.
    IssuedCertificate issueServerCertificate(const std::vector<std::string>& dnsNames = {"localhost"},
                                             const std::vector<std::string>& ipAddresses = {
                                                 "127.0.0.1"}) const;

  private:
    struct Keys;
    std::unique_ptr<Keys> keys_;  // the CA's key and certificate
    std::string certificatePem_;
};

}  // namespace nimbora::test
