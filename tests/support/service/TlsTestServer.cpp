/*
 * Runs a TLS listener on a loopback port: one thread accepts, and a further thread per connection
 * does the handshake and calls the handler. The handler reads through a buffer, so bytes received
 * past one line or block stay available for the next call. The mutex guards the stop flag and the
 * list of open descriptors, which the destructor shuts down to unblock the connection threads
 * before it joins them.
 */
#include "tests/support/service/TlsTestServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace nimbora::test {
namespace {

void checkServerStep(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("TLS test server: ") + what + " failed");
}

void loadCertificate(SSL_CTX* context, const IssuedCertificate& certificate) {
    BIO* certBio = BIO_new_mem_buf(certificate.certificatePem.data(),
                                   static_cast<int>(certificate.certificatePem.size()));
    X509* cert = certBio != nullptr ? PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(certBio);
    BIO* keyBio =
        BIO_new_mem_buf(certificate.privateKeyPem.data(), static_cast<int>(certificate.privateKeyPem.size()));
    EVP_PKEY* key = keyBio != nullptr ? PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(keyBio);
    const bool ok = cert != nullptr && key != nullptr && SSL_CTX_use_certificate(context, cert) == 1 &&
                    SSL_CTX_use_PrivateKey(context, key) == 1 && SSL_CTX_check_private_key(context) == 1;
    // The context holds its own references by now and both functions accept null, so this cleanup
    // serves success and failure alike, before the check can throw.
    X509_free(cert);
    EVP_PKEY_free(key);
    checkServerStep(ok, "loading the certificate");
}

}  // namespace

bool TlsConnection::fill() {
    char buffer[16384];
    const int n = SSL_read(ssl_, buffer, sizeof buffer);
    if (n <= 0) return false;
    buffered_.append(buffer, static_cast<std::size_t>(n));
    return true;
}

// Bytes after the newline stay buffered for the next call: "a\r\nbc" yields "a" and keeps "bc". If
// the stream ends first, the partial line stays in buffered_.
std::optional<std::string> TlsConnection::readLine() {
    std::size_t end;
    while ((end = buffered_.find('\n')) == std::string::npos) {
        if (!fill()) return std::nullopt;
    }
    std::string line = buffered_.substr(0, end);
    buffered_.erase(0, end + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

// Data already buffered is served without touching the connection, and a size of 0 yields an empty
// string, not nothing.
std::optional<std::string> TlsConnection::readExact(std::size_t size) {
    while (buffered_.size() < size) {
        if (!fill()) return std::nullopt;
    }
    std::string data = buffered_.substr(0, size);
    buffered_.erase(0, size);
    return data;
}

bool TlsConnection::write(std::string_view data) {
    while (!data.empty()) {
        // SSL_write takes an int length, so each call is capped at 1048576 bytes and longer data
        // goes out in several.
        const int n =
            SSL_write(ssl_, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20)));
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

TlsTestServer::TlsTestServer(const IssuedCertificate& certificate, Handler handler)
    : handler_(std::move(handler)) {
    // A peer that closes early must fail a write, not end the test process.
    ::signal(SIGPIPE, SIG_IGN);

    context_ = SSL_CTX_new(TLS_server_method());
    checkServerStep(context_ != nullptr, "SSL_CTX_new");
    try {
        loadCertificate(context_, certificate);
        listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        checkServerStep(listenFd_ >= 0, "socket");
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the kernel pick a free port, which getsockname reports below.
        address.sin_port = 0;
        checkServerStep(::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0,
                        "bind");
        checkServerStep(::listen(listenFd_, 64) == 0, "listen");
        socklen_t length = sizeof address;
        checkServerStep(::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) == 0,
                        "getsockname");
        port_ = ntohs(address.sin_port);
        wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
        checkServerStep(wakeFd_ >= 0, "eventfd");
        // Started last: a later throw would destroy a joinable thread, which terminates the
        // process.
        acceptThread_ = std::thread([this] { acceptLoop(); });
    } catch (...) {
        // The destructor does not run when the constructor throws, so everything acquired is
        // released here; -1 marks a descriptor that was never opened.
        if (listenFd_ >= 0) ::close(listenFd_);
        if (wakeFd_ >= 0) ::close(wakeFd_);
        SSL_CTX_free(context_);
        throw;
    }
}

TlsTestServer::~TlsTestServer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // Shutting down makes blocked reads return, while the descriptor itself stays open until
        // serve closes it.
        for (const int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
    }
    // An eventfd takes an 8-byte integer; the nonzero count makes it readable and ends the poll in
    // acceptLoop.
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wakeFd_, &one, sizeof one);
    // The joins run without mutex_, since serve needs it to remove its descriptor before it can
    // finish.
    acceptThread_.join();
    // No connection thread starts after the accept loop ended.
    for (std::thread& connection : connections_) connection.join();
    ::close(listenFd_);
    ::close(wakeFd_);
    SSL_CTX_free(context_);
}

std::string TlsTestServer::url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void TlsTestServer::acceptLoop() {
    for (;;) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Checked before the listener, so stopping wins over a connection that is pending at the
        // same moment.
        if (fds[1].revents != 0) return;
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard lock(mutex_);
        // The destructor may have walked openFds_ since the poll returned. A descriptor added now
        // would miss its shutdown, and joining its thread could block.
        if (stopping_) {
            ::close(fd);
            return;
        }
        // Recorded before the thread starts, so serve is sure to find the entry it erases.
        openFds_.push_back(fd);
        connections_.emplace_back([this, fd] { serve(fd); });
    }
}

void TlsTestServer::serve(int fd) {
    SSL* ssl = SSL_new(context_);
    if (ssl != nullptr && SSL_set_fd(ssl, fd) == 1 && SSL_accept(ssl) == 1) {
        TlsConnection connection(ssl);
        try {
            handler_(connection);
        } catch (...) {
            // A failing handler ends only its connection.
        }
        SSL_shutdown(ssl);
    }
    // SSL_set_fd leaves ownership of the descriptor with the caller, so this does not close it. A
    // null ssl is accepted.
    SSL_free(ssl);
    ERR_clear_error();
    // Erasing and closing happen under one lock; otherwise the destructor could shut down a
    // descriptor number already reused for something else.
    std::lock_guard lock(mutex_);
    openFds_.erase(std::find(openFds_.begin(), openFds_.end(), fd));
    ::close(fd);
}

}  // namespace nimbora::test
