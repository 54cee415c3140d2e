// Reply lines and their DATA framing as a ServerConnection reads them. A server on 127.0.0.1
// (plain TCP) answers every command with the input's bytes and then closes its side; the
// connection reads them through its public reply readers. The first byte picks the reader:
//   even: requestData (one "DATA:n" line and n bytes);
//   odd:  requestDataParts ("DATA:count", then per part a "name:n" line and n bytes).
// What the readers return is checked against the bytes sent, and the fields and numbers of
// every line of the input are checked against a plain reading of their rules.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/runtime/Log.h"
#include "core/session/ReplyFields.h"
#include "core/session/ServerConnection.h"

namespace {

using nimbora::parseAnnouncedLength;
using nimbora::splitReply;

void check(bool condition) {
    if (!condition) std::abort();
}

// A one-connection-at-a-time server on 127.0.0.1: reads the command line, sends the current
// reply, closes its sending side and waits for the client to close. Stopped and joined by its
// destructor.
class ReplyServer {
  public:
    ReplyServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        check(listener_ >= 0);
        check(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
        check(::listen(listener_, 8) == 0);
        check(::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~ReplyServer() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        ::shutdown(listener_, SHUT_RDWR);  // wakes the accept
        thread_.join();
        ::close(listener_);
    }
    ReplyServer(const ReplyServer&) = delete;
    ReplyServer& operator=(const ReplyServer&) = delete;

    std::uint16_t port() const { return port_; }
    void setReply(std::string_view reply) {
        std::lock_guard lock(mutex_);
        reply_.assign(reply);
    }

  private:
    void serve() {
        for (;;) {
            const int peer = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (peer < 0) {
                std::lock_guard lock(mutex_);
                if (stopping_) return;
                check(errno == EINTR || errno == ECONNABORTED);
                continue;
            }
            answer(peer);
            ::close(peer);
        }
    }

    void answer(int peer) {
        char byte = 0;
        while (::recv(peer, &byte, 1, 0) == 1 && byte != '\n') {
        }
        std::string reply;
        {
            std::lock_guard lock(mutex_);
            reply = reply_;
        }
        for (std::size_t sent = 0; sent < reply.size();) {
            const ssize_t n = ::send(peer, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        ::shutdown(peer, SHUT_WR);
        char rest[4096];
        while (::recv(peer, rest, sizeof rest, 0) > 0) {
        }
    }

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::string reply_;      // guarded by mutex_
    bool stopping_ = false;  // guarded by mutex_
};

// The first line of `bytes` (without "\n") and what follows it; nullopt without a "\n".
std::optional<std::string_view> takeLine(std::string_view& bytes) {
    const std::size_t end = bytes.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view line = bytes.substr(0, end);
    bytes.remove_prefix(end + 1);
    return line;
}

// A signed decimal number read digit by digit: one optional sign, at least one digit, nothing
// else, within 64 bits.
std::optional<std::int64_t> plainDecimal(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    __int128 value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
        if (value > (static_cast<__int128>(1) << 63)) return std::nullopt;
    }
    if (negative) value = -value;
    if (value > INT64_MAX) return std::nullopt;
    return static_cast<std::int64_t>(value);
}

void checkFields(std::string_view line) {
    const std::vector<std::string_view> fields = splitReply(line);
    std::string joined;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) joined.push_back(':');
        joined.append(fields[i]);
        check(fields[i].find(':') == std::string_view::npos);
    }
    check(joined == line);
    for (const std::string_view field : fields) {
        check(nimbora::parseDecimal(field) == plainDecimal(field));
        check(parseAnnouncedLength(field) ==
              (field.empty() ? std::optional<std::int64_t>(0) : plainDecimal(field)));
    }
}

// The length a "DATA" or part line announces, when it is one the readers accept and above 0.
std::optional<std::size_t> announced(std::string_view line) {
    const std::optional<std::int64_t> length = parseAnnouncedLength(nimbora::replyField(splitReply(line), 1));
    if (!length || *length < 1) return std::nullopt;
    return static_cast<std::size_t>(*length);
}

// requestData: another line comes back unchanged; a "DATA" line gives "OK" with exactly the bytes
// announced that followed it, kNoData for a length below 1, or kNetworkError.
void checkData(std::string_view reply, const std::string& result, const std::string& data) {
    std::string_view rest = reply;
    const std::optional<std::string_view> line = takeLine(rest);
    if (!line || line->size() >= nimbora::kLineBufferSize) {
        check(result == nimbora::kNetworkError);
        return;
    }
    if (splitReply(*line)[0] != "DATA") {
        check(result == *line);
        return;
    }
    const std::optional<std::int64_t> length =
        parseAnnouncedLength(nimbora::replyField(splitReply(*line), 1));
    if (result == "OK") {
        check(length && *length >= 1 && static_cast<std::size_t>(*length) == data.size() &&
              rest.substr(0, data.size()) == data);
    } else if (result == nimbora::kNoData) {
        check(length && *length < 1);
    } else {
        check(result == nimbora::kNetworkError);
    }
}

// requestDataParts: another line comes back unchanged (no parts); a "DATA" line gives "OK" with
// the parts that the lines announced, in order, or kNetworkError (no parts).
void checkParts(std::string_view reply, const std::string& result, const std::vector<std::string>& parts) {
    std::string_view rest = reply;
    const std::optional<std::string_view> line = takeLine(rest);
    if (!line || line->size() >= nimbora::kLineBufferSize) {
        check(result == nimbora::kNetworkError && parts.empty());
        return;
    }
    if (splitReply(*line)[0] != "DATA") {
        check(result == *line && parts.empty());
        return;
    }
    if (result != "OK") {
        check(result == nimbora::kNetworkError && parts.empty());
        return;
    }
    const std::optional<std::size_t> count = announced(*line);
    std::vector<std::string_view> expected;
    for (std::size_t part = 0; count && part < *count; ++part) {
        const std::optional<std::string_view> header = takeLine(rest);
        check(header.has_value());
        const std::optional<std::size_t> length = announced(*header);
        if (!length) continue;
        check(rest.size() >= *length);
        expected.push_back(rest.substr(0, *length));
        rest.remove_prefix(*length);
    }
    check(parts.size() == expected.size());
    for (std::size_t i = 0; i < parts.size(); ++i) check(parts[i] == expected[i]);
}

struct Fixture {
    Fixture() {
        // Plain TCP; the bootstrap of the first connection fails at once on a closed port.
        ::setenv("NIMBORA_TLS", "off", 1);
        ::setenv("NIMBORA_BOOTSTRAP_HOST", "127.0.0.1:1", 1);
        nimbora::setLogSink([](nimbora::LogLevel, std::string_view) {});
        connection =
            std::make_unique<nimbora::ServerConnection>("127.0.0.1:" + std::to_string(server.port()));
        // Retries go on at once instead of after a pause.
        connection->setTiming({[] { return std::chrono::steady_clock::now(); },
                               [](std::chrono::milliseconds) { return true; }});
    }
    ReplyServer server;
    std::unique_ptr<nimbora::ServerConnection> connection;
};

Fixture& fixture() {
    static Fixture instance;
    return instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool parts = (data[0] & 1) != 0;
    const std::string_view reply(reinterpret_cast<const char*>(data + 1), size - 1);

    std::string_view lines = reply;
    while (const std::optional<std::string_view> line = takeLine(lines)) checkFields(*line);
    checkFields(lines);
    // A first line that reads as a local failure marker makes the connection try again on the
    // rest of the stream: what it returns then is not compared with the first line.
    std::string_view first = reply;
    const std::optional<std::string_view> firstLine = takeLine(first);
    const bool compare = !firstLine || (*firstLine != nimbora::kSockEof && *firstLine != nimbora::kSockErr);

    Fixture& f = fixture();
    f.server.setReply(reply);
    if (parts) {
        std::vector<std::string> out;
        const std::string result = f.connection->requestDataParts("FS-GET-MANIFEST:fuzz", out);
        if (compare) checkParts(reply, result, out);
    } else {
        std::string out;
        const std::string result = f.connection->requestData("GET:fuzz", std::nullopt, out);
        if (compare) checkData(reply, result, out);
    }
    f.connection->close();
    return 0;
}
