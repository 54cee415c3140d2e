/*
 * Runs the local service as a child process and drives it through its admin endpoint. The
 * constructor picks two free ports and launches the program; the JSON line the program prints then
 * supplies the ports, the CA path and the admin token that the other methods rely on. The methods
 * that configure or inspect the service each build a JSON command and pass it through admin(),
 * which opens a new loopback connection per command and throws unless the answer says "ok". Raw
 * bytes travel as base64 in both directions, because JSON strings cannot carry arbitrary binary
 * data.
 */
#include "tests/support/service/LocalService.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "core/runtime/BuildSettings.h"
#include "tests/support/core/ChildProcess.h"

namespace nimbora::test {
namespace {

// Applies to each start attempt separately, so a constructor whose attempts all time out waits for
// three of these.
constexpr std::chrono::seconds kStartLimit{60};
constexpr int kStartAttempts = 3;

// A port that was free on 127.0.0.1 a moment ago.
std::uint16_t freeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port field stays 0 from the value initialisation, which makes bind() choose an unused
    // ephemeral port; getsockname() then reads back which one it was. Closing the socket releases
    // the port, so it is free for the service but not reserved for it.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    ::close(fd);
    if (!bound) throw std::runtime_error(std::string("no free port: ") + std::strerror(errno));
    return ntohs(address.sin_port);
}

std::filesystem::path serviceProgram() {
    // An environment variable that is set but empty counts as unset and falls through to the
    // program in the source tree.
    if (const char* program = std::getenv("NIMBORA_LOCALSERVICE"); program != nullptr && *program != '\0') {
        return program;
    }
    return std::filesystem::path(NIMBORA_SOURCE_DIR) / "localservice" / "run-localservice";
}

// One request to the admin endpoint (plain HTTP/1.1 on 127.0.0.1, one request per connection);
// the status code and the body.
std::pair<int, std::string> postAdmin(std::uint16_t port, const std::string& token, const std::string& body) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error(std::string("admin socket: ") + std::strerror(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // The text is copied before close(), which may itself change errno.
        const std::string error = std::strerror(errno);
        ::close(fd);
        throw std::runtime_error("admin connect: " + error);
    }
    // "Connection: close" matters to the receive loop below: it takes the end of the stream as the
    // end of the answer and does not interpret Content-Length.
    const std::string request =
        "POST /admin HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n\r\n" + body;
    std::size_t sent = 0;
    while (sent < request.size()) {
        // send() may take only part of the data, so the loop resumes at the offset reached.
        // MSG_NOSIGNAL turns a connection closed by the peer into an error return; without it
        // SIGPIPE could end the whole test process.
        const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            throw std::runtime_error("admin send failed");
        }
        sent += static_cast<std::size_t>(n);
    }
    std::string response;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        response.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    const auto headEnd = response.find("\r\n\r\n");
    // compare() clamps its length to the string, so an empty or very short response simply fails
    // the test instead of reading out of range.
    if (response.compare(0, 9, "HTTP/1.1 ") != 0 || headEnd == std::string::npos) {
        throw std::runtime_error("admin: malformed HTTP response");
    }
    // In "HTTP/1.1 200 OK" the status starts at offset 9 and atoi stops at the following space,
    // giving 200. The 4 skips the blank line that ends the head.
    return {std::atoi(response.c_str() + 9), response.substr(headEnd + 4)};
}

std::string base64(const std::string& bytes) {
    // Every started group of 3 bytes becomes 4 characters: 4 bytes give (4 + 2) / 3 = 2 groups, so
    // 8 characters. EVP_EncodeBlock also writes a terminating zero, which lands on the string's
    // own terminator.
    std::string text(4 * ((bytes.size() + 2) / 3), '\0');
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    text.resize(static_cast<std::size_t>(n));
    return text;
}

std::string unbase64(const std::string& text) {
    // Every 4 characters decode to at most 3 bytes, so this is the upper bound before the padding
    // is taken off.
    std::string bytes(3 * (text.size() / 4), '\0');
    const int n =
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) throw std::runtime_error("admin: bad base64");
    // EVP_DecodeBlock counts the padding as zero bytes.
    std::size_t size = static_cast<std::size_t>(n);
    // Each trailing "=" stands for one byte that was not in the data. An 8-character text ending
    // in "==" decodes to 6 counted bytes, of which 4 are kept.
    for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) --size;
    bytes.resize(size);
    return bytes;
}

std::uint16_t portOf(const nlohmann::json& info, const char* name) {
    const int port = info.at(name).get<int>();
    // The range is checked on the int, before the cast: 65616 would otherwise silently become port
    // 80.
    if (port <= 0 || port > 65535) throw std::runtime_error(std::string("bad port ") + name);
    return static_cast<std::uint16_t>(port);
}

}  // namespace

std::vector<std::string> singleProcessArguments(std::vector<std::string> extra) {
    // The fixed pair goes in front, so the caller's own arguments keep their order after it. The
    // list is taken by value and the caller's copy stays as it was.
    extra.insert(extra.begin(), {"--processes", "1"});
    return extra;
}

std::vector<std::string> TranscriptConnection::texts(const std::string& direction) const {
    std::vector<std::string> out;
    for (const TranscriptLine& line : lines) {
        // The match is exact, so a direction that no line carries gives an empty list, not an
        // error.
        if (line.direction == direction) out.push_back(line.text);
    }
    return out;
}

LocalService::LocalService(const std::vector<std::string>& extraArguments) : data_("nimbora-localservice") {
    // "/init" names the API and sync hosts with their ports, so the ports are chosen before the
    // start; another program may take one meanwhile, so a failed start is tried again.
    for (int attempt = 1;; ++attempt) {
        try {
            // Each attempt draws new ports but uses the same data folder. Only std::runtime_error
            // is retried; the JSON library's exceptions, such as the one for a missing field in
            // the start line, derive from another base and leave the constructor at once.
            start(extraArguments, freeLoopbackPort(), freeLoopbackPort());
            return;
        } catch (const std::runtime_error&) {
            // The child of the failed attempt is let go before the next one starts, and also
            // before the last error is passed on.
            process_.reset();
            if (attempt == kStartAttempts) throw;
        }
    }
}

void LocalService::start(const std::vector<std::string>& extraArguments, std::uint16_t apiPort,
                         std::uint16_t syncPort) {
    // These names go to the service as its advertised hosts, so they must carry the same ports as
    // the listener arguments below.
    const std::string api = "localhost:" + std::to_string(apiPort);
    const std::string sync = "localhost:" + std::to_string(syncPort);
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     serviceProgram().string(),
                                     "--data",
                                     (data_.path() / "service").string(),
                                     "--exit-on-stdin-eof",
                                     "--api-port",
                                     std::to_string(apiPort),
                                     "--sync-port",
                                     std::to_string(syncPort),
                                     "--api-host-name",
                                     api,
                                     "--sync-host-name",
                                     sync,
                                     "--max-payload",
                                     std::to_string(settings::kMaxDataPayload),
                                     "--bcrypt-setting",
                                     std::string(settings::kBcryptSetting),
                                     "--block-salt",
                                     std::string(settings::kBlockSaltHex),
                                     "--seed-blocks",
                                     NIMBORA_SEED_BLOCKS_FILE};
    // The caller's arguments come last, after all the fixed ones.
    argv.insert(argv.end(), extraArguments.begin(), extraArguments.end());
    // The child is stored in the member before its output is read, so that the constructor's error
    // path can dispose of it when anything below throws.
    process_ = std::make_unique<ChildProcess>(argv);
    // The service is taken as started once it prints one line, a JSON object describing itself. No
    // line within the limit counts as a failed start.
    const std::optional<std::string> line = process_->readLine(kStartLimit);
    if (!line) throw std::runtime_error("the local service did not start (see its messages above)");
    // With exceptions turned off, parse() returns a discarded value for bad input, so the error
    // below can quote the line received.
    const nlohmann::json info = nlohmann::json::parse(*line, nullptr, false);
    if (info.is_discarded() || !info.is_object()) {
        throw std::runtime_error("unexpected start line of the local service: " + *line);
    }
    // The ports are taken from the service's report, not from the arguments, so the host methods
    // name what it says it listens on. The HTTPS and admin ports are known only from here.
    apiPort_ = portOf(info, "api_port");
    syncPort_ = portOf(info, "sync_port");
    httpsPort_ = portOf(info, "https_port");
    adminPort_ = portOf(info, "admin_port");
    caPath_ = info.at("ca").get<std::string>();
    adminToken_ = info.at("admin_token").get<std::string>();
}

// Defined here because the header only forward-declares ChildProcess, and unique_ptr needs the
// complete type to delete it. Members are destroyed in reverse order of declaration, so the
// process goes before the data folder it works in; moving data_ below process_ would reverse that.
LocalService::~LocalService() = default;

std::filesystem::path LocalService::serverCertificatePath() const {
    // The certificate and key are looked up beside the CA file the service reported; the file
    // names are a convention shared with the service.
    return caPath_.parent_path() / "server.pem";
}

std::filesystem::path LocalService::serverKeyPath() const {
    return caPath_.parent_path() / "server-key.pem";
}

std::string LocalService::apiHost() const {
    return "localhost:" + std::to_string(apiPort_);
}

std::string LocalService::syncHost() const {
    return "localhost:" + std::to_string(syncPort_);
}

std::string LocalService::bootstrapHost() const {
    return "localhost:" + std::to_string(httpsPort_);
}

// The values are a snapshot of this instance, so a test that starts a second service needs that
// one's map instead.
std::map<std::string, std::string> LocalService::clientEnvironment() const {
    return {{"NIMBORA_API_HOST", apiHost()},
            {"NIMBORA_SYNC_HOST", syncHost()},
            {"NIMBORA_BOOTSTRAP_HOST", bootstrapHost()},
            {"NIMBORA_CA_BUNDLE", caPath_.string()},
            {"NIMBORA_TLS", "on"}};
}

nlohmann::json LocalService::admin(const nlohmann::json& request) const {
    const auto [status, body] = postAdmin(adminPort_, adminToken_, request.dump());
    const nlohmann::json answer = nlohmann::json::parse(body, nullptr, false);
    // Success is decided by the "ok" field alone; the HTTP status only appears in the error text.
    // A missing "ok" counts as failure, and a body that is not a JSON object fails the same way.
    if (answer.is_discarded() || !answer.is_object() || !answer.value("ok", false)) {
        throw std::runtime_error("admin " + request.dump() + " failed (HTTP " + std::to_string(status) +
                                 "): " + body);
    }
    return answer;
}

void LocalService::pushToSubscribers(const std::string& userUuid, const std::string& bytes) const {
    // The answer is dropped, but a refusal still reaches the test as an exception from admin().
    // The same holds for the other methods here that return nothing.
    admin({{"cmd", "push"}, {"user", userUuid}, {"b64", base64(bytes)}});
}

void LocalService::hookReply(const std::string& word, const std::string& bytes, int count, bool closeAfter,
                             const std::string& role) const {
    // Bytes go as base64 so that any reply, binary or not valid UTF-8, arrives exactly.
    admin({{"cmd", "hook"},
           {"kind", "reply"},
           {"word", word},
           {"count", count},
           {"role", role},
           {"close_after", closeAfter},
           {"b64", base64(bytes)}});
}

void LocalService::hookFail(const std::string& word, int count, const std::string& mode,
                            const std::string& role) const {
    // `mode` is passed on unchecked, so what counts as a valid mode is up to the service. An empty
    // `role` is sent too and stands for both listeners.
    admin({{"cmd", "hook"},
           {"kind", "fail"},
           {"word", word},
           {"count", count},
           {"mode", mode},
           {"role", role}});
}

void LocalService::hookDelay(const std::string& word, double seconds, int count,
                             const std::string& role) const {
    // The hook kinds share one command and differ in their extra field: "seconds" here, "mode",
    // "keep" or the reply bytes in the others.
    admin({{"cmd", "hook"},
           {"kind", "delay"},
           {"word", word},
           {"count", count},
           {"seconds", seconds},
           {"role", role}});
}

void LocalService::hookTruncate(const std::string& word, int keep, int count, const std::string& role) const {
    // A `keep` of -1 is sent as it is; the service, not this method, works out what that means for
    // a given payload.
    admin({{"cmd", "hook"},
           {"kind", "truncate"},
           {"word", word},
           {"count", count},
           {"keep", keep},
           {"role", role}});
}

void LocalService::clearHooks() const {
    admin({{"cmd", "clear_hooks"}});
}

void LocalService::setInit(const std::string& mode, double delay, int count) const {
    admin({{"cmd", "set_init"}, {"mode", mode}, {"delay", delay}, {"count", count}});
}

void LocalService::setTrack(const std::string& mode, double delay, int count) const {
    admin({{"cmd", "set_track"}, {"mode", mode}, {"delay", delay}, {"count", count}});
}

std::vector<UsageReport> LocalService::reports() const {
    std::vector<UsageReport> reports;
    // The answer is kept in a named variable because the loop refers into it; calling at()
    // directly on the temporary result could leave the loop with a dangling reference.
    const nlohmann::json answer = admin({{"cmd", "reports"}});
    for (const nlohmann::json& stored : answer.at("reports")) {
        // The reference stays valid while this report is filled, since the vector does not grow
        // again until the next round.
        UsageReport& report = reports.emplace_back();
        report.userUuid = stored.at("userUuid").get<std::string>();
        report.deviceUuid = stored.at("deviceUuid").get<std::string>();
        for (const nlohmann::json& entry : stored.at("data")) {
            // Each entry is a two-element array of key and value. Pairs in a vector, unlike a map,
            // keep repeated keys and their order.
            report.data.emplace_back(entry.at(0).get<std::string>(), entry.at(1).get<std::string>());
        }
        report.received = stored.at("received").get<double>();
    }
    return reports;
}

SeededAccount LocalService::seedAccount(const std::string& email, const std::string& passwordHash) const {
    const nlohmann::json answer =
        admin({{"cmd", "seed_account"}, {"email", email}, {"password_hash", passwordHash}});
    // The email and password hash are the caller's own values, while the uuid, verifier and data
    // key come from the service. The order must match the members of SeededAccount, because this
    // is aggregate initialisation and all five are strings.
    return {answer.at("uuid").get<std::string>(), email, passwordHash,
            answer.at("verifier1").get<std::string>(), answer.at("data_key").get<std::string>()};
}

SeededAccount LocalService::seedAccount(const std::string& email, const std::string& passwordHash,
                                        const std::string& dataKeyHex,
                                        const std::string& encryptedConfig) const {
    const nlohmann::json answer = admin({{"cmd", "seed_account"},
                                         {"email", email},
                                         {"password_hash", passwordHash},
                                         {"data_key", dataKeyHex},
                                         {"config_b64", base64(encryptedConfig)}});
    // The data key is read from the answer here as well, so the result shows what the service
    // reports and not just what was asked for.
    return {answer.at("uuid").get<std::string>(), email, passwordHash,
            answer.at("verifier1").get<std::string>(), answer.at("data_key").get<std::string>()};
}

std::string LocalService::putBlock(const std::string& bytes) const {
    // The id is the one the service answers with; nothing is hashed on this side.
    return admin({{"cmd", "put_block"}, {"b64", base64(bytes)}}).at("id").get<std::string>();
}

std::optional<std::string> LocalService::block(const std::string& id) const {
    const nlohmann::json answer = admin({{"cmd", "get_block"}, {"id", id}});
    // An unknown id is an ordinary answer with "found" false and gives nullopt, whereas a refused
    // command throws. config() and manifest() make the same distinction.
    if (!answer.value("found", false)) return std::nullopt;
    return unbase64(answer.at("b64").get<std::string>());
}

bool LocalService::holdsBlock(const std::string& id) const {
    // A missing "found" field reads as false, so absence is the default answer.
    return admin({{"cmd", "has-block"}, {"id", id}}).value("found", false);
}

std::optional<std::string> LocalService::config(const std::string& userUuid) const {
    const nlohmann::json answer = admin({{"cmd", "get_config"}, {"user", userUuid}});
    if (!answer.value("found", false)) return std::nullopt;
    return unbase64(answer.at("b64").get<std::string>());
}

std::optional<std::string> LocalService::manifest(const std::string& fsid) const {
    const nlohmann::json answer = admin({{"cmd", "get_manifest"}, {"fsid", fsid}});
    if (!answer.value("found", false)) return std::nullopt;
    return unbase64(answer.at("b64").get<std::string>());
}

void LocalService::putFile(const std::string& path, const std::string& bytes) const {
    admin({{"cmd", "put-file"}, {"path", path}, {"b64", base64(bytes)}});
}

void LocalService::httpRoute(const std::string& path, int status, const std::string& location,
                             std::int64_t cutAfter, int count) const {
    // The -1 values for `cut_after` and `count` and an empty `location` are sent unchanged, and
    // the service gives them their meaning.
    admin({{"cmd", "http-route"},
           {"path", path},
           {"status", status},
           {"location", location},
           {"cut_after", cutAfter},
           {"count", count}});
}

std::vector<HttpRequestSeen> LocalService::httpLog(int since) const {
    std::vector<HttpRequestSeen> requests;
    const nlohmann::json answer = admin({{"cmd", "http-log"}, {"since", since}});
    for (const nlohmann::json& entry : answer.at("requests")) {
        // The values follow the member order of HttpRequestSeen: id, method, path, host. The last
        // three are all strings, so a swap would compile unnoticed.
        requests.push_back({entry.at("id").get<int>(), entry.at("method").get<std::string>(),
                            entry.at("path").get<std::string>(), entry.at("host").get<std::string>()});
    }
    return requests;
}

int LocalService::lastHttpRequestId() const {
    // Asking for entries after 1 << 30, far above any id a test reaches, keeps the list empty
    // while the answer still carries "last_id". Taking this value before an action and passing it
    // to httpLog() afterwards gives just the requests made in between.
    return admin({{"cmd", "http-log"}, {"since", 1 << 30}}).at("last_id").get<int>();
}

std::vector<TranscriptConnection> LocalService::transcripts(int since, const std::string& role) const {
    const nlohmann::json answer = admin({{"cmd", "transcripts"}, {"since", since}, {"role", role}});
    std::vector<TranscriptConnection> connections;
    for (const nlohmann::json& entry : answer.at("connections")) {
        TranscriptConnection connection;
        connection.id = entry.at("id").get<int>();
        connection.role = entry.at("role").get<std::string>();
        // The service sends null while the connection is open, and any other value counts as
        // closed.
        connection.closed = !entry.at("closed").is_null();
        for (const nlohmann::json& line : entry.at("lines")) {
            TranscriptLine out{line.at(0).get<std::string>(), line.at(1).get<std::string>(), std::nullopt};
            // Each line is an array of direction, text and payload length. Null leaves the
            // optional empty, which keeps "no payload" apart from a payload of length 0.
            if (!line.at(2).is_null()) out.payload = line.at(2).get<std::int64_t>();
            connection.lines.push_back(std::move(out));
        }
        connections.push_back(std::move(connection));
    }
    return connections;
}

int LocalService::lastConnectionId() const {
    // The same large `since` as in lastHttpRequestId() skips the transcripts themselves. No role
    // is sent, so the id is not tied to one listener.
    return admin({{"cmd", "transcripts"}, {"since", 1 << 30}}).at("last_id").get<int>();
}

std::vector<std::string> LocalService::receivedLines(int since, const std::string& role) const {
    std::vector<std::string> lines;
    for (const TranscriptConnection& connection : transcripts(since, role)) {
        // Lines are grouped by connection, not merged by time: all of one connection's lines come
        // before the next one's, even if the two overlapped. Moving the strings is harmless
        // because texts() returns a fresh copy.
        for (std::string& text : connection.texts("in")) lines.push_back(std::move(text));
    }
    return lines;
}

}  // namespace nimbora::test
