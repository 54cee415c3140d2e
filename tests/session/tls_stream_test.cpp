// The connection's TLS checks: the server's chain against the trusted CAs, its name against the
// host, and the protocol version (TLS 1.2 at least).
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <string>

#include "core/session/ApiBootstrap.h"
#include "core/session/ServerConnection.h"
#include "core/session/TlsStream.h"
#include "tests/session/SessionTestFixture.h"
#include "tests/support/core/ChildProcess.h"

namespace nimbora {
namespace {

using std::chrono::seconds;

class TlsStreamTest : public test::SessionTest {
  protected:
    // A connection to `host` whose failed connects return at once.
    std::unique_ptr<ServerConnection> connectionTo(const std::string& host) {
        auto connection = std::make_unique<ServerConnection>(host);
        connection->setTiming(clock_.timing());
        return connection;
    }
};

TEST_F(TlsStreamTest, ServerOfAnUntrustedAuthorityIsRefused) {
    EXPECT_TRUE(connectionTo(service_->apiHost())->connect()) << "trusted through the CA bundle setting";

    test::ScopedEnvironment untrusted({}, {"NIMBORA_CA_BUNDLE"});
    resetNetworkingForTesting();
    auto connection = connectionTo(service_->apiHost());
    EXPECT_FALSE(connection->connect());
    EXPECT_NE(connection->lastError().find("certificate refused"), std::string::npos)
        << connection->lastError();
    EXPECT_EQ(connection->sendCommand("TIME"), kNetworkError);
    EXPECT_EQ(openConnectionCount(), 0);
}

TEST_F(TlsStreamTest, ServerWithAnotherNameIsRefused) {
    const std::string port = std::to_string(service_->apiPort());
    // The certificate names "localhost" and 127.0.0.1.
    EXPECT_TRUE(connectionTo("127.0.0.1:" + port)->connect());
    // "127.1" reaches the same server (the resolver reads it as 127.0.0.1), but is not a name
    // of its certificate.
    auto connection = connectionTo("127.1:" + port);
    EXPECT_FALSE(connection->connect());
    EXPECT_NE(connection->lastError().find("hostname mismatch"), std::string::npos)
        << connection->lastError();
}

// Completes a handshake with a client that accepts TLS 1.0 and every cipher; true on success.
bool legacyHandshake(std::uint16_t port) {
    TlsContext context(SSL_CTX_new(TLS_client_method()));
    SSL_CTX_set_min_proto_version(context.get(), TLS1_VERSION);
    SSL_CTX_set_cipher_list(context.get(), "DEFAULT:@SECLEVEL=0");
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);
    BIO* bio = BIO_new_ssl_connect(context.get());
    BIO_set_conn_hostname(bio, ("127.0.0.1:" + std::to_string(port)).c_str());
    const bool connected = BIO_do_connect(bio) == 1 && BIO_do_handshake(bio) == 1;
    SSL* ssl = nullptr;
    BIO_get_ssl(bio, &ssl);
    const bool tls10 = connected && ssl != nullptr && SSL_version(ssl) == TLS1_VERSION;
    BIO_free_all(bio);
    ERR_clear_error();
    return tls10;
}

TEST_F(TlsStreamTest, ServerOfferingOnlyTls10IsRefused) {
    // The same certificate as the service (trusted, with the right name), served by a server that
    // speaks TLS 1.0 and nothing newer.
    test::ChildProcess server(
        {"openssl", "s_server", "-accept", "127.0.0.1:0", "-4", "-tls1", "-cipher", "DEFAULT:@SECLEVEL=0",
         "-cert", service_->serverCertificatePath().string(), "-key", service_->serverKeyPath().string()},
        test::ChildProcess::Stop::kTerminate);
    // It prints "ACCEPT <address>:<port>" once it listens.
    std::uint16_t port = 0;
    while (port == 0) {
        const std::optional<std::string> line = server.readLine(seconds(30));
        ASSERT_TRUE(line) << "openssl s_server did not start";
        if (line->rfind("ACCEPT ", 0) == 0)
            port = static_cast<std::uint16_t>(std::stoi(line->substr(line->rfind(':') + 1)));
    }
    ASSERT_TRUE(legacyHandshake(port)) << "the server completes a TLS 1.0 handshake";

    auto connection = connectionTo("localhost:" + std::to_string(port));
    EXPECT_FALSE(connection->connect());
    EXPECT_NE(connection->lastError().find("TLS handshake failed"), std::string::npos)
        << connection->lastError();
    EXPECT_TRUE(legacyHandshake(port)) << "the server still runs: the refusal was the client's";
}

}  // namespace
}  // namespace nimbora
