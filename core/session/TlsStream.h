// The transport under a ServerConnection: one TCP connection to one IPv4 address, wrapped in
// TLS unless plain TCP is asked for. This is the one place where socket and OpenSSL failures
// are mapped to the few outcomes the line protocol distinguishes (IoStatus).
#pragma once

#include <netinet/in.h>
#include <openssl/types.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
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

// How long TlsStream::open waits for the server. Both waits return at least every
// kOpenWakePeriod to ask `cancelled` (when set) whether to give up.
inline constexpr std::chrono::milliseconds kDefaultOpenLimit{30000};
inline constexpr std::chrono::milliseconds kOpenWakePeriod{1000};
struct TlsOpenLimits {
    std::chrono::milliseconds connect = kDefaultOpenLimit;    // the TCP connect
    std::chrono::milliseconds handshake = kDefaultOpenLimit;  // the TLS handshake after it
    std::function<bool()> cancelled;
};

class TlsStream {
  public:
    enum class IoStatus {
        kOk,           // bytes moved
        kEndOfStream,  // the peer closed the connection (also without a TLS close_notify)
        kTimedOut,     // the receive (send) time-out passed and nothing arrived (was taken)
        kRetry,        // nothing moved for now: interrupted call, the TLS layer wants another try
        kFailed,       // the connection is broken (TLS error, socket error)
    };
    struct IoResult {
        std::size_t bytes = 0;
        IoStatus status = IoStatus::kOk;
    };

    // Connects to `address` and, when `context` is not null, runs the TLS handshake with
    // `peerName` as the server name: sent as SNI and checked against the certificate (an IPv4
    // literal is checked against the certificate's IP addresses and sent as no SNI).
    // `context` must outlive the stream. Null on failure (also when a limit passes or
    // `limits.cancelled` answers true), with the reason in `error`.
    static std::unique_ptr<TlsStream> open(const sockaddr_in& address, SSL_CTX* context,
                                           const std::string& peerName, std::string& error,
                                           const TlsOpenLimits& limits = {});

    // Closes the connection (a TLS close_notify first when the session is still sound).
    ~TlsStream();

    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    // One read of at most `size` bytes (size > 0). Bytes the stream has taken from the socket
    // and not handed out yet come first: without TLS, small reads are served from a buffer
    // filled by one recv (as the TLS layer does with its records), so reading a line byte by
    // byte costs one system call per buffer, and the bytes after the line wait for the next read.
    IoResult read(void* buffer, std::size_t size);
    // One write of at most `size` bytes (size > 0).
    IoResult write(const void* data, std::size_t size);

    // SO_RCVTIMEO: a blocked read returns kTimedOut after `timeout` (0: wait without limit).
    bool setReceiveTimeout(std::chrono::milliseconds timeout);
    // SO_SNDTIMEO: a write that the peer takes nothing of returns kTimedOut after `timeout`
    // (0: wait without limit).
    bool setSendTimeout(std::chrono::milliseconds timeout);

  private:
    friend struct SocketBio;  // the TLS layer's socket reads and writes

    explicit TlsStream(int socket) : socket_(socket) {}

    // The outcome of one TLS or plain socket call.
    IoResult tlsResult(int result);
    IoResult socketResult(ssize_t result) const;
    // Runs the handshake on the non-blocking socket until `deadline`.
    bool handshake(std::chrono::steady_clock::time_point deadline, const TlsOpenLimits& limits,
                   const std::string& peerName, std::string& error);
    IoResult readPlain(void* buffer, std::size_t size);

    int socket_;           // owned
    SSL* ssl_ = nullptr;   // owned; null for plain TCP
    bool broken_ = false;  // a fatal TLS or socket error happened: no close_notify at the end
    // Set by the TLS layer's socket reads and writes: the last one ended on the receive or send
    // time-out.
    bool socketTimedOut_ = false;
    // Plain TCP only: bytes received and not yet handed out, at [plainBegin_, plainEnd_).
    std::unique_ptr<char[]> plainBuffer_;
    std::size_t plainBegin_ = 0;
    std::size_t plainEnd_ = 0;
};

}  // namespace nimbora
