// The transport under a ServerConnection: one TCP connection to one IPv4 address, wrapped in
// TLS unless plain TCP is asked for. This is the one place where socket and OpenSSL failures
// are mapped to the few outcomes the line protocol distinguishes (IoStatus).
#pragma once

#include <netinet/in.h>
#include <openssl/types.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace nimbora {

struct TlsContextDeleter {
    void operator()(SSL_CTX* context) const;
};
using TlsContext = std::unique_ptr<SSL_CTX, TlsContextDeleter>;

// A TLS client context: TLS 1.2 or newer, the peer's certificate chain verified against the
// system's trust store plus `caBundle` (a PEM file; empty for none). Null when the library
// cannot make one; a CA bundle that does not load is reported in `error` but the context is
// still returned (it then trusts the system store only).
TlsContext makeTlsClientContext(const std::string& caBundle, std::string& error);

class TlsStream {
  public:
    enum class IoStatus {
        kOk,           // bytes moved
        kEndOfStream,  // the peer closed the connection (also without a TLS close_notify)
        kRetry,        // nothing moved for now: receive time-out, interrupted call
        kFailed,       // the connection is broken (TLS error, socket error)
    };
    struct IoResult {
        std::size_t bytes = 0;
        IoStatus status = IoStatus::kOk;
    };

    // Connects to `address` and, when `context` is not null, runs the TLS handshake with
    // `peerName` as the server name: sent as SNI and checked against the certificate (an IPv4
    // literal is checked against the certificate's IP addresses and sent as no SNI).
    // `context` must outlive the stream. Null on failure, with the reason in `error`.
    static std::unique_ptr<TlsStream> open(const sockaddr_in& address, SSL_CTX* context,
                                           const std::string& peerName, std::string& error);

    // Closes the connection (a TLS close_notify first when the session is still sound).
    ~TlsStream();

    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    // One read of at most `size` bytes (size > 0).
    IoResult read(void* buffer, std::size_t size);
    // One write of at most `size` bytes (size > 0).
    IoResult write(const void* data, std::size_t size);

    // SO_RCVTIMEO: a blocked read returns kRetry after `timeout` (0: wait without limit).
    bool setReceiveTimeout(std::chrono::milliseconds timeout);

  private:
    TlsStream(int socket, SSL* ssl) : socket_(socket), ssl_(ssl) {}

    // The outcome of one TLS or plain socket call.
    IoResult tlsResult(int result);
    static IoResult socketResult(ssize_t result);

    int socket_;           // owned
    SSL* ssl_;             // owned; null for plain TCP
    bool broken_ = false;  // a fatal TLS or socket error happened: no close_notify at the end
};

}  // namespace nimbora
