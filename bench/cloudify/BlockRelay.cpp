/*
 * Sits between a client and a service on the loopback interface, ending TLS on both sides, and
 * passes a colon-separated line protocol through command by command while counting block traffic.
 * One thread accepts, and each accepted connection gets a worker that runs the handshake and then
 * the command loop. That loop reads a line, works out its payload, updates the shared counts, then
 * either answers itself or forwards the command and waits for the reply. With the sink set, HAS
 * and PUT are answered from a set of ids shared by the connections. One lock guards the counts,
 * that set and the list of open sockets.
 */
#include "bench/cloudify/BlockRelay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "core/runtime/Hex.h"
#include "core/runtime/Sha256.h"
#include "tests/support/service/TlsLineReader.h"

namespace nimbora::bench {
namespace {

// A relayed reply line (a folder listing, a configuration) may be long.
constexpr std::size_t kRelayLineLimit = 1u << 20;

using test::TlsLineReader;
using test::writeAllTls;

// Splits at each colon and keeps empty fields: "PUT::5" gives "PUT", "" and "5". An empty line
// gives one empty field, so fields[0] can be read without a check. The views point into the
// caller's line and die when it changes.
std::vector<std::string_view> fieldsOf(std::string_view line) {
    std::vector<std::string_view> fields;
    for (;;) {
        const std::size_t colon = line.find(':');
        fields.push_back(line.substr(0, colon));
        if (colon == std::string_view::npos) return fields;
        line.remove_prefix(colon + 1);
    }
}

// Digits only, so signs, spaces and empty text give nullopt. Twelve digits at most keep the value
// below 10^12, which cannot overflow a 64-bit size_t.
std::optional<std::size_t> decimal(std::string_view text) {
    if (text.empty() || text.size() > 12) return std::nullopt;
    std::size_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::size_t>(c - '0');
    }
    return value;
}

// The payload length a command line announces (the line protocol's rule per command); nullopt
// for a command without payload; false in `known` for a word the relay cannot pass on.
std::optional<std::size_t> payloadLength(const std::vector<std::string_view>& fields, bool& known) {
    struct Rule {
        std::string_view word;
        std::size_t fieldCount;
        std::size_t lengthField;
    };
    static constexpr Rule kRules[] = {
        {"PUT", 4, 2},         {"FS-PUT-MANIFEST", 4, 3}, {"FS-PUT-PATCH", 3, 2},  {"CONFIG-PUT", 3, 2},
        {"VERSION-PUT", 3, 2}, {"USER-BROADCAST", 4, 3},  {"GET-USER-UUID", 2, 1}, {"CLIENT-META", 3, 2}};
    // A listed word whose length field is no number also clears this below: without the length,
    // the end of the payload and the start of the next command cannot be found.
    known = fields[0] != "CREATE-USER";
    for (const Rule& rule : kRules) {
        if (fields[0] != rule.word || fields.size() != rule.fieldCount) continue;
        const std::optional<std::size_t> length = decimal(fields[rule.lengthField]);
        known = length.has_value();
        return length;
    }
    return std::nullopt;
}

// One upstream connection to the service.
struct Upstream {
    int fd = -1;
    SSL* ssl = nullptr;

    // SSL_free does not close a descriptor given through SSL_set_fd, so it is closed here, after
    // the SSL object that uses it. This also cleans up when open stops halfway.
    ~Upstream() {
        if (ssl != nullptr) SSL_free(ssl);
        if (fd >= 0) ::close(fd);
    }

    bool open(SSL_CTX* context, std::uint16_t port) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
        ssl = SSL_new(context);
        SSL_set_fd(ssl, fd);
        SSL_set_tlsext_host_name(ssl, "localhost");
        // Sets the name the service's certificate is checked against; the line before only sends
        // the name in the handshake.
        SSL_set1_host(ssl, "localhost");
        return SSL_connect(ssl) == 1;
    }
};

// Reads the service's reply to a command of `word` and passes it on, trailing bytes included.
bool relayReply(std::string_view word, TlsLineReader& from, SSL* to) {
    // No reply is read for DUMP, so the next command can follow at once.
    if (word == "DUMP") return true;
    std::string line;
    if (!from.line(line)) return false;
    std::string reply = line + "\n";
    const std::vector<std::string_view> fields = fieldsOf(line);
    // Lengths are taken from the fields before line is read again, as that would invalidate the
    // views. For GET, "DATA:5" means 5 bytes follow the line; for the challenge replies the length
    // is the third field.
    std::size_t trailing = 0;
    std::size_t parts = 0;
    if ((word == "GET" || word == "CONFIG-GET" || word == "VERSION-GET") && fields[0] == "DATA" &&
        fields.size() > 1) {
        trailing = decimal(fields[1]).value_or(0);
    } else if ((word == "CHALLENGE-RESPONSE" || word == "CHALLENGE-RESPONSE-SOCIAL") &&
               fields[0] == "SESSION-ID" && fields.size() > 2) {
        trailing = decimal(fields[2]).value_or(0);
    } else if (word == "FS-GET-MANIFEST" && fields[0] == "DATA" && fields.size() > 1) {
        parts = decimal(fields[1]).value_or(0);
    }
    if (!from.exactly(reply, trailing)) return false;
    // A manifest reply of "DATA:2" is followed by two parts, each a header line with its length in
    // the second field and then that many bytes. The whole reply is gathered before any of it goes
    // to the client.
    for (std::size_t part = 0; part < parts; ++part) {
        if (!from.line(line)) return false;
        reply += line + "\n";
        const std::vector<std::string_view> header = fieldsOf(line);
        if (!from.exactly(reply, header.size() > 1 ? decimal(header[1]).value_or(0) : 0)) return false;
    }
    return writeAllTls(to, reply);
}

}  // namespace

BlockRelay::BlockRelay(const std::string& certificate, const std::string& key, const std::string& caBundle,
                       std::uint16_t servicePort)
    : servicePort_(servicePort) {
    serverContext_.reset(SSL_CTX_new(TLS_server_method()));
    if (!serverContext_ ||
        SSL_CTX_use_certificate_chain_file(serverContext_.get(), certificate.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(serverContext_.get(), key.c_str(), SSL_FILETYPE_PEM) != 1) {
        throw std::runtime_error("relay: cannot load the certificate");
    }
    std::string error;
    clientContext_ = makeTlsClientContext(caBundle, error);
    if (!clientContext_) throw std::runtime_error("relay: " + error);
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is left at zero, so the system picks a free one and getsockname reads it back.
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("relay: cannot listen");
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
}

// The order matters: once the acceptor is joined, neither workers_ nor open_ can gain an entry.
// Shutting the client sockets down then ends reads waiting on them. The workers are joined outside
// the lock because each takes it to leave open_.
BlockRelay::~BlockRelay() {
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    {
        std::lock_guard guard(lock_);
        for (const int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& worker : workers_) worker.join();
    ::close(listener_);
}

// Hands out the counts since the previous call and starts again from zero; the held ids stay.
RelayCounts BlockRelay::takeCounts() {
    std::lock_guard guard(lock_);
    return std::exchange(counts_, RelayCounts{});
}

void BlockRelay::acceptLoop() {
    for (int id = 1;; ++id) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        {
            std::lock_guard guard(lock_);
            // Listed before its worker starts, so the worker finds the entry when it removes it.
            open_.push_back(fd);
        }
        workers_.emplace_back([this, fd, id] { run(fd, id); });
    }
}

void BlockRelay::run(int fd, int id) {
    SSL* ssl = SSL_new(serverContext_.get());
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) serve(ssl, id);
    SSL_free(ssl);
    {
        std::lock_guard guard(lock_);
        // Removed before the close: a closed number can be reused, and the destructor would then
        // shut down an unrelated socket.
        open_.erase(std::find(open_.begin(), open_.end(), fd));
    }
    ::close(fd);
    ERR_clear_error();
}

void BlockRelay::serve(SSL* client, int id) {
    TlsLineReader in(client, kRelayLineLimit);
    // Declared before its reader, so the reader is destroyed first, while the SSL object still
    // exists.
    Upstream service;
    std::unique_ptr<TlsLineReader> fromService;
    const std::hash<std::string_view> hash;
    std::string line;
    std::string payload;
    while (in.line(line)) {
        const std::vector<std::string_view> fields = fieldsOf(line);
        bool known = true;
        const std::optional<std::size_t> length = payloadLength(fields, known);
        if (!known) {
            broken_ = true;
            return;
        }
        payload.clear();
        // The payload is followed by a newline that its announced length leaves out, hence one
        // byte more.
        if (length && (!in.exactly(payload, *length + 1) || payload.back() != '\n')) return;
        const bool has = fields[0] == "HAS";
        const bool put = fields[0] == "PUT";
        bool badBlock = false;
        if (put && sink_) {
            const std::string_view block(payload.data(), payload.size() - 1);
            // Hashed before the lock is taken, so connections do not wait for each other's
            // hashing.
            badBlock = hexEncodeString(sha256Binary(block)) != fields[1];
        }
        std::string reply;
        {
            std::lock_guard guard(lock_);
            ++counts_.lines;
            if (has || put) counts_.blockCarriers.insert(id);
            if (has) {
                ++counts_.has;
                // A sum does not depend on the order in which connections deliver their lines. HAS
                // adds the hash of its whole line, so grouping the same ids differently changes
                // the digest.
                counts_.idDigest += hash(line);
            }
            if (put) {
                ++counts_.put;
                counts_.putBytes += *length;
                counts_.idDigest += hash(fields[1]);
                counts_.badBlocks += badBlock ? 1 : 0;
            }
            if (sink_ && has) {
                // One digit per id asked for, in order: with only a held, "HAS:a:b" is answered
                // "10".
                for (std::size_t i = 1; i < fields.size(); ++i) {
                    reply += held_.count(std::string(fields[i])) != 0 ? '1' : '0';
                }
                reply += '\n';
            } else if (sink_ && put) {
                // Only the id is kept, not the data, and a block whose hash differs from its id is
                // not recorded as held.
                if (!badBlock) held_.emplace(fields[1]);
                reply = badBlock ? "ERROR:3\n" : "OK\n";
            }
        }
        if (!reply.empty()) {
            if (!writeAllTls(client, reply)) return;
            continue;
        }
        // Connected at the first command that has to be forwarded, so a client whose commands are
        // all answered here never reaches the service.
        if (!fromService) {
            if (!service.open(clientContext_.get(), servicePort_)) return;
            fromService = std::make_unique<TlsLineReader>(service.ssl, kRelayLineLimit);
        }
        // Copied because appending the newline to line may move its text and leave the views in
        // fields dangling.
        const std::string word(fields[0]);
        line += '\n';
        if (!writeAllTls(service.ssl, line) || !writeAllTls(service.ssl, payload)) return;
        if (!relayReply(word, *fromService, client)) return;
    }
}

}  // namespace nimbora::bench
