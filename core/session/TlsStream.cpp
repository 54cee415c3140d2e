/*
 * Opens a TCP connection, runs a TLS client session over it when given a context, and reports each
 * read or write as bytes plus a status. The socket is non-blocking while it is opened, so that
 * poll can bound the waits, and blocking afterwards, when its own receive and send time-outs bound
 * them. OpenSSL reaches the socket through SocketBio, which leaves in socketTimedOut_ whether the
 * last socket call ran out of time; tlsResult combines that with the library's verdict. OpenSSL's
 * error queue belongs to the thread, so it is emptied before calls that SSL_get_error will judge.
 */
#include "core/session/TlsStream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

#include "platform/files/SystemError.h"

namespace nimbora {
namespace {

// Also keeps the sizes passed to SSL_read and SSL_write within an int. A caller with more bytes
// has to loop: a plain write of 3 MiB takes at least three calls.
constexpr std::size_t kMaxSingleIo = 1u << 20;  // bytes per read or write call
// Plain TCP reads are buffered in chunks of this size, the size of a TLS record.
constexpr std::size_t kPlainBufferSize = 16384;

// On a blocking socket EAGAIN means that the receive or send time-out expired, so this covers
// time-outs as well as signals.
bool isTransient(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

// Uses the newest entry of the thread's error queue and drops the rest, so that old errors do not
// colour the next TLS call. With an empty queue the text is just `what`.
std::string libraryError(const char* what) {
    std::string text = what;
    if (unsigned long code = ERR_peek_last_error(); code != 0) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        text += ": ";
        text += buffer;
    }
    ERR_clear_error();
    return text;
}

using Clock = std::chrono::steady_clock;

enum class WaitResult { kReady, kTimedOut, kCancelled, kFailed };

// Waits until `fd` is ready for `events` or `deadline` passes, waking at least every
// kOpenWakePeriod to ask `cancelled`.
WaitResult waitReady(int fd, short events, Clock::time_point deadline, const TlsOpenLimits& limits) {
    for (;;) {
        // Asked before the deadline is looked at, so a stop is reported as a stop even when the
        // time has also run out.
        if (limits.cancelled && limits.cancelled()) return WaitResult::kCancelled;
        // Rounded up: 0.4 ms left becomes a wait of 1 ms. Rounding down would give 0 and report a
        // time-out too early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return WaitResult::kTimedOut;
        pollfd entry{fd, events, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(std::min(left, kOpenWakePeriod).count()));
        // Ready includes an error or a hang-up on the socket. The caller learns the outcome from
        // SO_ERROR or from the next SSL_connect.
        if (ready > 0) return WaitResult::kReady;
        if (ready < 0 && errno != EINTR) return WaitResult::kFailed;
    }
}

// For kFailed the text comes from errno as poll left it, so call this right after waitReady.
std::string waitFailure(const char* what, WaitResult result, std::chrono::milliseconds limit) {
    switch (result) {
        case WaitResult::kTimedOut:
            return std::string(what) + ": no answer within " + std::to_string(limit.count()) + " ms";
        case WaitResult::kCancelled:
            return std::string(what) + ": stopped";
        default:
            return std::string(what) + ": " + systemErrorText(errno);
    }
}

bool setBlocking(int fd, bool blocking) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return false;
    return ::fcntl(fd, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK)) == 0;
}

}  // namespace

// A socket BIO over the stream's socket. It writes with MSG_NOSIGNAL, so that a peer that has
// gone away makes a write fail instead of raising SIGPIPE in the whole process, and it notes a
// read or write that ended on the socket's time-out, which the TLS layer reports as a plain retry.
struct SocketBio {
    // The pointer is set by TlsStream::open. It stays valid because the stream lives on the heap
    // and frees the session, and the BIO with it, in its destructor.
    static TlsStream& stream(BIO* bio) { return *static_cast<TlsStream*>(BIO_get_data(bio)); }

    static int write(BIO* bio, const char* data, int size) {
        // A retry flag left from the previous call would make a hard error look like one worth
        // repeating.
        BIO_clear_retry_flags(bio);
        TlsStream& owner = stream(bio);
        const ssize_t n = ::send(owner.socket_, data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
        // An interrupted call (EINTR) does not count as a time-out, so tlsResult reports it as
        // kRetry.
        owner.socketTimedOut_ = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        if (n < 0 && isTransient(errno)) BIO_set_retry_write(bio);
        return static_cast<int>(n);
    }

    static int read(BIO* bio, char* buffer, int size) {
        BIO_clear_retry_flags(bio);
        TlsStream& owner = stream(bio);
        const ssize_t n = ::recv(owner.socket_, buffer, static_cast<std::size_t>(size), 0);
        owner.socketTimedOut_ = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        if (n < 0 && isTransient(errno)) BIO_set_retry_read(bio);
        // Reported through BIO_CTRL_EOF: the TLS layer tells a closed socket from a failed read by it.
        if (n == 0) BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
        return static_cast<int>(n);
    }

    static long control(BIO* bio, int command, long, void*) {
        switch (command) {
            // Nothing is buffered here, but the handshake flushes its messages and takes a result
            // of 0 as a flush still pending.
            case BIO_CTRL_FLUSH:
                return 1;
            case BIO_CTRL_EOF:
                return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0 ? 1 : 0;
            default:
                return 0;
        }
    }

    static int create(BIO* bio) {
        // OpenSSL refuses to read or write through a BIO that is not marked as initialised. There
        // is no destroy callback: freeing the BIO leaves the socket open for ~TlsStream to close.
        BIO_set_init(bio, 1);
        return 1;
    }

    static const BIO_METHOD* method() {
        // Built once per process, because each BIO_get_new_index uses up a type number. The result
        // may be null, which open checks.
        static const BIO_METHOD* const method = [] {
            BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "nimbora socket");
            if (m != nullptr) {
                BIO_meth_set_write(m, write);
                BIO_meth_set_read(m, read);
                BIO_meth_set_ctrl(m, control);
                BIO_meth_set_create(m, create);
            }
            return m;
        }();
        return method;
    }
};

// Drops one reference. Each session made by SSL_new holds its own, so a context may be released
// before the streams opened with it.
void TlsContextDeleter::operator()(SSL_CTX* context) const {
    SSL_CTX_free(context);
}

// Null only when no context could be made. A trust source that fails to load sets `error` but
// still gives a context, which then verifies servers against whatever did load.
TlsContext makeTlsClientContext(const std::string& caBundle, std::string& error) {
    ERR_clear_error();
    TlsContext context(SSL_CTX_new(TLS_client_method()));
    if (!context) {
        error = libraryError("cannot make a TLS context");
        return context;
    }
    SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    // A peer that closes the socket without close_notify ends the stream like one that sends it.
    SSL_CTX_set_options(context.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
    // A write returns each record the socket took, so that a slow peer's progress is seen.
    SSL_CTX_set_mode(context.get(), SSL_MODE_AUTO_RETRY | SSL_MODE_ENABLE_PARTIAL_WRITE);
    if (SSL_CTX_set_default_verify_paths(context.get()) != 1) {
        error = libraryError("cannot load the system trust store");
    }
    // Adds to the system's trust store rather than replacing it.
    if (!caBundle.empty() && SSL_CTX_load_verify_locations(context.get(), caBundle.c_str(), nullptr) != 1) {
        error = libraryError(("cannot load the CA bundle " + caBundle).c_str());
    }
    return context;
}

std::unique_ptr<TlsStream> TlsStream::open(const sockaddr_in& address, SSL_CTX* context,
                                           const std::string& peerName, std::string& error,
                                           const TlsOpenLimits& limits) {
    // Non-blocking while connecting and shaking hands, so that both waits are bounded.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = std::string("socket: ") + systemErrorText(errno);
        return nullptr;
    }
    // The stream owns the socket from here on, so every later failure return closes it.
    std::unique_ptr<TlsStream> stream(new TlsStream(fd));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // EINPROGRESS is the normal answer of a non-blocking connect.
        if (errno != EINPROGRESS) {
            error = std::string("connect: ") + systemErrorText(errno);
            return nullptr;
        }
        const WaitResult waited = waitReady(fd, POLLOUT, Clock::now() + limits.connect, limits);
        if (waited != WaitResult::kReady) {
            error = waitFailure("connect", waited, limits.connect);
            return nullptr;
        }
        int result = 0;
        socklen_t length = sizeof result;
        // The socket turns writable whether the connect succeeded or failed; SO_ERROR tells which,
        // 0 meaning connected.
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &result, &length) != 0) result = errno;
        if (result != 0) {
            error = std::string("connect: ") + systemErrorText(result);
            return nullptr;
        }
    }
    // Frames go out as a line, a payload and a newline: do not hold the small writes back.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (context == nullptr) {
        stream->plainBuffer_ = std::make_unique<char[]>(kPlainBufferSize);
    } else {
        ERR_clear_error();
        stream->ssl_ = SSL_new(context);
        BIO* bio = SocketBio::method() != nullptr ? BIO_new(SocketBio::method()) : nullptr;
        if (stream->ssl_ == nullptr || bio == nullptr) {
            error = libraryError("cannot make a TLS session");
            // Not yet attached to the session, so it is freed by hand; null is allowed. A session
            // that was made is freed by the stream.
            BIO_free(bio);
            return nullptr;
        }
        BIO_set_data(bio, stream.get());
        SSL_set_bio(stream->ssl_, bio, bio);  // the session owns the BIO now
        // Keeps the destructor from calling SSL_shutdown on a session whose handshake has not
        // finished.
        stream->broken_ = true;               // until the handshake completes
        if (!stream->handshake(Clock::now() + limits.handshake, limits, peerName, error)) return nullptr;
        stream->broken_ = false;
    }
    // The socket time-outs only work on a blocking socket. Left non-blocking, an idle read would
    // report kTimedOut at once and callers would spin.
    if (!setBlocking(fd, true)) {
        error = std::string("fcntl: ") + systemErrorText(errno);
        return nullptr;
    }
    return stream;
}

// Fixes the identity the certificate must carry, then repeats SSL_connect until it finishes, fails
// or the wait ends.
bool TlsStream::handshake(Clock::time_point deadline, const TlsOpenLimits& limits,
                          const std::string& peerName, std::string& error) {
    in_addr literal{};
    // A numeric address is compared with the certificate's IP entries and is not sent as a server
    // name, since that TLS extension carries host names only.
    const bool isAddress = ::inet_pton(AF_INET, peerName.c_str(), &literal) == 1;
    bool named = false;
    if (isAddress) {
        named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), peerName.c_str()) == 1;
    } else {
        SSL_set_hostflags(ssl_, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        // The first call tells the server which certificate to present, the second makes
        // verification compare the name. Without the second, a valid chain for some other host
        // would pass.
        named = SSL_set_tlsext_host_name(ssl_, peerName.c_str()) == 1 &&
                SSL_set1_host(ssl_, peerName.c_str()) == 1;
    }
    if (!named) {
        error = libraryError(("cannot name the server " + peerName).c_str());
        return false;
    }
    for (;;) {
        ERR_clear_error();
        const int result = SSL_connect(ssl_);
        if (result == 1) return true;
        const int reason = SSL_get_error(ssl_, result);
        if (reason != SSL_ERROR_WANT_READ && reason != SSL_ERROR_WANT_WRITE) {
            // Looked at first because it names the reason, such as an expired certificate, where
            // the error queue only says that verification failed.
            const long verify = SSL_get_verify_result(ssl_);
            error = verify != X509_V_OK
                        ? std::string("certificate refused: ") + X509_verify_cert_error_string(verify)
                        : libraryError("TLS handshake failed");
            ERR_clear_error();
            return false;
        }
        // The deadline is absolute and shared by all rounds, so a server that sends a little at a
        // time cannot stretch the handshake.
        const WaitResult waited =
            waitReady(socket_, reason == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline, limits);
        if (waited != WaitResult::kReady) {
            error = waitFailure("TLS handshake", waited, limits.handshake);
            return false;
        }
    }
}

TlsStream::~TlsStream() {
    if (ssl_ != nullptr) {
        // OpenSSL forbids SSL_shutdown after a fatal error. The notice still needs the socket, so
        // the socket is closed last.
        if (!broken_) {
            // One close_notify, without waiting for the peer's.
            SSL_shutdown(ssl_);
        }
        SSL_free(ssl_);
        ERR_clear_error();
    }
    ::close(socket_);
}

// Must directly follow the SSL call on the same thread, as it reads errno, the error queue and
// socketTimedOut_.
TlsStream::IoResult TlsStream::tlsResult(int result) {
    if (result > 0) return {static_cast<std::size_t>(result), IoStatus::kOk};
    const int saved = errno;
    switch (SSL_get_error(ssl_, result)) {
        // A close_notify, or a bare close of the socket, which the context's options treat alike.
        case SSL_ERROR_ZERO_RETURN:
            return {0, IoStatus::kEndOfStream};
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE:
            return {0, socketTimedOut_ ? IoStatus::kTimedOut : IoStatus::kRetry};
        case SSL_ERROR_SYSCALL:
            // A transient errno with an empty error queue leaves the session usable.
            if (isTransient(saved) && ERR_peek_error() == 0) {
                return {0, socketTimedOut_ ? IoStatus::kTimedOut : IoStatus::kRetry};
            }
            break;
        default:
            break;
    }
    broken_ = true;
    ERR_clear_error();
    return {0, IoStatus::kFailed};
}

// Reads errno, so it takes the result straight from recv or send.
TlsStream::IoResult TlsStream::socketResult(ssize_t result) const {
    if (result > 0) return {static_cast<std::size_t>(result), IoStatus::kOk};
    if (result == 0) return {0, IoStatus::kEndOfStream};
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {0, IoStatus::kTimedOut};
    return {0, errno == EINTR ? IoStatus::kRetry : IoStatus::kFailed};
}

TlsStream::IoResult TlsStream::read(void* buffer, std::size_t size) {
    const std::size_t chunk = std::min(size, kMaxSingleIo);
    if (ssl_ == nullptr) return readPlain(buffer, chunk);
    ERR_clear_error();
    socketTimedOut_ = false;
    return tlsResult(SSL_read(ssl_, buffer, static_cast<int>(chunk)));
}

TlsStream::IoResult TlsStream::readPlain(void* buffer, std::size_t size) {
    // Bytes already buffered are handed out before the socket is read again, which keeps the
    // stream in order.
    if (plainBegin_ == plainEnd_) {
        // A read as large as the buffer goes straight to the caller.
        if (size >= kPlainBufferSize) return socketResult(::recv(socket_, buffer, size, 0));
        const IoResult filled = socketResult(::recv(socket_, plainBuffer_.get(), kPlainBufferSize, 0));
        if (filled.status != IoStatus::kOk) return filled;
        plainBegin_ = 0;
        plainEnd_ = filled.bytes;
    }
    // May give less than asked: with 100 bytes buffered, a read of 30 leaves 70, and a following
    // read of 200 returns just those 70.
    const std::size_t count = std::min(size, plainEnd_ - plainBegin_);
    std::memcpy(buffer, plainBuffer_.get() + plainBegin_, count);
    plainBegin_ += count;
    return {count, IoStatus::kOk};
}

// May take only part of the data. Under TLS, after kRetry or kTimedOut the next call must pass the
// same buffer and size, because OpenSSL may hold a record half sent.
TlsStream::IoResult TlsStream::write(const void* data, std::size_t size) {
    const std::size_t chunk = std::min(size, kMaxSingleIo);
    if (ssl_ == nullptr) return socketResult(::send(socket_, data, chunk, MSG_NOSIGNAL));
    ERR_clear_error();
    socketTimedOut_ = false;
    return tlsResult(SSL_write(ssl_, data, static_cast<int>(chunk)));
}

namespace {

bool setSocketTimeout(int socket, int option, std::chrono::milliseconds timeout) {
    // Zero turns the time-out off, so a negative value means waiting without limit. 1500 ms
    // becomes 1 s and 500000 µs.
    const auto ms = timeout.count() < 0 ? 0 : timeout.count();
    timeval value{};
    value.tv_sec = static_cast<time_t>(ms / 1000);
    value.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    return ::setsockopt(socket, SOL_SOCKET, option, &value, sizeof value) == 0;
}

}  // namespace

// An expired wait comes back from read as kTimedOut and leaves the stream usable. It bounds each
// recv, and one TLS read may make several.
bool TlsStream::setReceiveTimeout(std::chrono::milliseconds timeout) {
    return setSocketTimeout(socket_, SO_RCVTIMEO, timeout);
}

bool TlsStream::setSendTimeout(std::chrono::milliseconds timeout) {
    return setSocketTimeout(socket_, SO_SNDTIMEO, timeout);
}

}  // namespace nimbora
