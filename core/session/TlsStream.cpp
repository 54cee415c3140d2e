#include "core/session/TlsStream.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

namespace nimbora {
namespace {

constexpr std::size_t kMaxSingleIo = 1u << 20;  // bytes per read or write call

bool isTransient(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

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

// A socket BIO that writes with MSG_NOSIGNAL, so that a peer that has gone away makes a write
// fail instead of raising SIGPIPE in the whole process.
int bioSocket(BIO* bio) {
    return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
}

int bioWrite(BIO* bio, const char* data, int size) {
    BIO_clear_retry_flags(bio);
    const ssize_t n = ::send(bioSocket(bio), data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
    if (n < 0 && isTransient(errno)) BIO_set_retry_write(bio);
    return static_cast<int>(n);
}

int bioRead(BIO* bio, char* buffer, int size) {
    BIO_clear_retry_flags(bio);
    const ssize_t n = ::recv(bioSocket(bio), buffer, static_cast<std::size_t>(size), 0);
    if (n < 0 && isTransient(errno)) BIO_set_retry_read(bio);
    // Reported through BIO_CTRL_EOF: the TLS layer tells a closed socket from a failed read by it.
    if (n == 0) BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
    return static_cast<int>(n);
}

long bioControl(BIO* bio, int command, long, void*) {
    switch (command) {
        case BIO_CTRL_FLUSH:
            return 1;
        case BIO_CTRL_EOF:
            return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0 ? 1 : 0;
        default:
            return 0;
    }
}

int bioCreate(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

const BIO_METHOD* socketMethod() {
    static const BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "nimbora socket");
        if (m != nullptr) {
            BIO_meth_set_write(m, bioWrite);
            BIO_meth_set_read(m, bioRead);
            BIO_meth_set_ctrl(m, bioControl);
            BIO_meth_set_create(m, bioCreate);
        }
        return m;
    }();
    return method;
}

}  // namespace

void TlsContextDeleter::operator()(SSL_CTX* context) const {
    SSL_CTX_free(context);
}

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
    SSL_CTX_set_mode(context.get(), SSL_MODE_AUTO_RETRY);
    if (SSL_CTX_set_default_verify_paths(context.get()) != 1) {
        error = libraryError("cannot load the system trust store");
    }
    if (!caBundle.empty() && SSL_CTX_load_verify_locations(context.get(), caBundle.c_str(), nullptr) != 1) {
        error = libraryError(("cannot load the CA bundle " + caBundle).c_str());
    }
    return context;
}

std::unique_ptr<TlsStream> TlsStream::open(const sockaddr_in& address, SSL_CTX* context,
                                           const std::string& peerName, std::string& error) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return nullptr;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        error = std::string("connect: ") + std::strerror(errno);
        ::close(fd);
        return nullptr;
    }
    // Frames go out as a line, a payload and a newline: do not hold the small writes back.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (context == nullptr) return std::unique_ptr<TlsStream>(new TlsStream(fd, nullptr));

    ERR_clear_error();
    SSL* ssl = SSL_new(context);
    BIO* bio = socketMethod() != nullptr ? BIO_new(socketMethod()) : nullptr;
    if (ssl == nullptr || bio == nullptr) {
        error = libraryError("cannot make a TLS session");
        BIO_free(bio);
        SSL_free(ssl);
        ::close(fd);
        return nullptr;
    }
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
    SSL_set_bio(ssl, bio, bio);  // the session owns the BIO now
    std::unique_ptr<TlsStream> stream(new TlsStream(fd, ssl));
    stream->broken_ = true;  // until the handshake completes

    in_addr literal{};
    const bool isAddress = ::inet_pton(AF_INET, peerName.c_str(), &literal) == 1;
    bool named = false;
    if (isAddress) {
        named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), peerName.c_str()) == 1;
    } else {
        SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        named =
            SSL_set_tlsext_host_name(ssl, peerName.c_str()) == 1 && SSL_set1_host(ssl, peerName.c_str()) == 1;
    }
    if (!named) {
        error = libraryError(("cannot name the server " + peerName).c_str());
        return nullptr;
    }
    if (SSL_connect(ssl) != 1) {
        const long verify = SSL_get_verify_result(ssl);
        error = verify != X509_V_OK
                    ? std::string("certificate refused: ") + X509_verify_cert_error_string(verify)
                    : libraryError("TLS handshake failed");
        ERR_clear_error();
        return nullptr;
    }
    stream->broken_ = false;
    return stream;
}

TlsStream::~TlsStream() {
    if (ssl_ != nullptr) {
        if (!broken_) {
            // One close_notify, without waiting for the peer's.
            SSL_shutdown(ssl_);
        }
        SSL_free(ssl_);
        ERR_clear_error();
    }
    ::close(socket_);
}

TlsStream::IoResult TlsStream::tlsResult(int result) {
    if (result > 0) return {static_cast<std::size_t>(result), IoStatus::kOk};
    const int saved = errno;
    switch (SSL_get_error(ssl_, result)) {
        case SSL_ERROR_ZERO_RETURN:
            return {0, IoStatus::kEndOfStream};
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE:
            return {0, IoStatus::kRetry};
        case SSL_ERROR_SYSCALL:
            if (isTransient(saved) && ERR_peek_error() == 0) return {0, IoStatus::kRetry};
            break;
        default:
            break;
    }
    broken_ = true;
    ERR_clear_error();
    return {0, IoStatus::kFailed};
}

TlsStream::IoResult TlsStream::socketResult(ssize_t result) {
    if (result > 0) return {static_cast<std::size_t>(result), IoStatus::kOk};
    if (result == 0) return {0, IoStatus::kEndOfStream};
    return {0, isTransient(errno) ? IoStatus::kRetry : IoStatus::kFailed};
}

TlsStream::IoResult TlsStream::read(void* buffer, std::size_t size) {
    const std::size_t chunk = std::min(size, kMaxSingleIo);
    if (ssl_ == nullptr) return socketResult(::recv(socket_, buffer, chunk, 0));
    ERR_clear_error();
    return tlsResult(SSL_read(ssl_, buffer, static_cast<int>(chunk)));
}

TlsStream::IoResult TlsStream::write(const void* data, std::size_t size) {
    const std::size_t chunk = std::min(size, kMaxSingleIo);
    if (ssl_ == nullptr) return socketResult(::send(socket_, data, chunk, MSG_NOSIGNAL));
    ERR_clear_error();
    return tlsResult(SSL_write(ssl_, data, static_cast<int>(chunk)));
}

bool TlsStream::setReceiveTimeout(std::chrono::milliseconds timeout) {
    const auto ms = timeout.count() < 0 ? 0 : timeout.count();
    timeval value{};
    value.tv_sec = static_cast<time_t>(ms / 1000);
    value.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    return ::setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) == 0;
}

}  // namespace nimbora
