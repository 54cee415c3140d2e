// The project's local service (localservice/run-localservice) run by a test: TLS line-protocol
// listeners for the API and sync hosts, the HTTPS bootstrap host and the admin endpoint, all on
// ephemeral 127.0.0.1 ports, with a fresh temporary data folder and its own throw-away CA.
//
// Typical use:
//
//     nimbora::test::LocalService service;
//     nimbora::test::ScopedEnvironment env(service.clientEnvironment());
//     nimbora::resetNetworkingForTesting();          // when this process connected before
//     ... client code connects to service.apiHost() and trusts service.caPath() ...
//     service.hookReply("GET", "DATA\n");          // the next GET is answered with raw bytes
//     auto lines = service.receivedLines(0, "api");  // what the client sent, line by line
//     service.putFile("/updates/feed.xml", bytes);  // GET https://<bootstrapHost()>/updates/feed.xml
//
// The admin methods throw std::runtime_error when the service refuses a command or cannot be
// reached, so a misconfigured test fails loudly instead of testing nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/core/TempDir.h"

namespace nimbora::test {

class ChildProcess;

// One line of a connection's transcript, as the service recorded it.
struct TranscriptLine {
    std::string direction;                // "in" (from the client), "out" (to it) or "note"
    std::string text;                     // the line without "\n"; session ids are masked
    std::optional<std::int64_t> payload;  // length of the payload that followed the line
};

// One connection the service accepted, in the order accepted.
struct TranscriptConnection {
    int id = 0;
    std::string role;  // "api" or "sync"
    bool closed = false;
    std::vector<TranscriptLine> lines;

    // The texts of the lines of one direction, in order.
    std::vector<std::string> texts(const std::string& direction = "in") const;
};

// One report that "/track" took, as the service decoded it.
struct UsageReport {
    std::string userUuid;
    std::string deviceUuid;
    std::vector<std::pair<std::string, std::string>> data;  // key and value, in the message's order
    double received = 0;                                    // seconds since 1970, the service's clock
};

// One request the HTTPS listener read, as the service logged it.
struct HttpRequestSeen {
    int id = 0;          // increases by one per request, from 1
    std::string method;  // "GET", "POST", ...
    std::string path;    // without the query
    std::string host;    // the Host header as sent ("" when none)
};

// An account made through the admin endpoint (no bcrypt of a password: the password hash is
// given), with what a client needs to log in.
struct SeededAccount {
    std::string uuid;
    std::string email;
    std::string passwordHash;  // as given
    std::string verifier;      // challenge secret: the login answers bcrypt(verifier + nonce)
    std::string dataKeyHex;
};

// `extra` after the arguments that keep the service's line-protocol connections in its main
// process. The client's tests start their services so: the worker processes are the service's
// own business (its own tests cover them), and each one costs a whole Python start-up, which
// under the sanitizers' CPU budget is a large part of a short test.
std::vector<std::string> singleProcessArguments(std::vector<std::string> extra = {});

class LocalService {
  public:
    // Starts the service and waits for its start line (at most 60 s). Its "/init" names the
    // API and sync hosts as apiHost() and syncHost(). `extraArguments` are passed on
    // (e.g. {"--alive-interval", "0.5"}). The payload limit is the build's
    // settings::kMaxDataPayload; the service holds the build's initial folder manifests
    // (core/session/InitialManifests.h) from the start. Throws std::runtime_error when it does
    // not start.
    // The program is localservice/run-localservice of this source tree, or the one named by the
    // environment variable NIMBORA_LOCALSERVICE.
    explicit LocalService(const std::vector<std::string>& extraArguments = {});
    // Stops the service (end of its standard input, then a kill) and removes the data folder.
    ~LocalService();

    LocalService(const LocalService&) = delete;
    LocalService& operator=(const LocalService&) = delete;

    std::uint16_t apiPort() const { return apiPort_; }
    const std::filesystem::path& caPath() const { return caPath_; }
    const std::filesystem::path& dataFolder() const { return data_.path(); }
    // The service's server certificate and key (PEM), for tests that need another TLS server
    // with the same identity.
    std::filesystem::path serverCertificatePath() const;
    std::filesystem::path serverKeyPath() const;

    // "localhost:<port>" of each role.
    std::string apiHost() const;
    std::string syncHost() const;
    std::string bootstrapHost() const;

    // The client's settings (NIMBORA_API_HOST, NIMBORA_SYNC_HOST, NIMBORA_BOOTSTRAP_HOST,
    // NIMBORA_CA_BUNDLE, NIMBORA_TLS) that point it at this service.
    std::map<std::string, std::string> clientEnvironment() const;

    // One admin command: {"cmd": NAME, ...}. Returns the answer; throws unless it has "ok": true.
    nlohmann::json admin(const nlohmann::json& request) const;

    // Line-protocol hooks: each applies to the next `count` commands whose first field is
    // `word` ("*": any), on either listener unless `role` ("api" or "sync") is given.
    // Answers with exactly `bytes` (closing the connection after them when asked).
    void hookReply(const std::string& word, const std::string& bytes, int count = 1, bool closeAfter = false,
                   const std::string& role = "") const;
    // Closes the connection without a reply ("close"; "abort" skips the TLS goodbye) or answers
    // "ERROR" ("error").
    void hookFail(const std::string& word, int count = 1, const std::string& mode = "close",
                  const std::string& role = "") const;
    // Waits `seconds` before handling the command.
    void hookDelay(const std::string& word, double seconds, int count = 1,
                   const std::string& role = "") const;
    // Sends only `keep` bytes of a DATA payload (-1: all but the last) and closes.
    void hookTruncate(const std::string& word, int keep = -1, int count = 1,
                      const std::string& role = "") const;
    void clearHooks() const;
    // Writes `bytes` (whole lines with their payloads) to every push subscriber of `userUuid`, in
    // turn with their other pushes.
    void pushToSubscribers(const std::string& userUuid, const std::string& bytes) const;
    // "/init" behaviour: "ok", "fail" (HTTP 500), "slow" (after `delay` seconds), "malformed".
    void setInit(const std::string& mode, double delay = 0, int count = -1) const;
    // "/track" behaviour: "ok", or "slow" (the report is stored at once and the answer held for
    // `delay` seconds); `count` reports (-1: until changed).
    void setTrack(const std::string& mode, double delay = 0, int count = -1) const;
    // Every report "/track" took, in the order received.
    std::vector<UsageReport> reports() const;

    SeededAccount seedAccount(const std::string& email, const std::string& passwordHash) const;
    // The same with a given data key (64 hex digits) and an account configuration, encrypted as
    // the client uploads it.
    SeededAccount seedAccount(const std::string& email, const std::string& passwordHash,
                              const std::string& dataKeyHex, const std::string& encryptedConfig) const;
    // Stores `bytes` as a block and returns its id (the SHA-256 of the bytes, in hex).
    std::string putBlock(const std::string& bytes) const;
    // The stored bytes of a block; nullopt when the service does not hold it.
    std::optional<std::string> block(const std::string& id) const;
    // Whether the service holds the block, without fetching its bytes (for large blocks the
    // cheaper question when only that counts).
    bool holdsBlock(const std::string& id) const;
    // The account's configuration as last uploaded (encrypted); nullopt when there is none.
    std::optional<std::string> config(const std::string& userUuid) const;
    // The folder's manifest body as last uploaded under `fsid`; nullopt when there is none.
    std::optional<std::string> manifest(const std::string& fsid) const;

    // Files on the HTTPS listener (bootstrapHost()): a GET of `path` that no other page takes
    // answers the stored bytes exactly (Content-Length; 404 when there is no file). A path is
    // "/" and segments of letters, digits, ".", "-" and "_", none "." or "..", e.g.
    // "/updates/feed.xml"; the service refuses any other (an HTTP request with 400, these methods
    // with std::runtime_error), as it does "/init", "/track" and the social-login pages.
    // Stores `bytes` (any bytes) as the file of `path`, replacing it atomically.
    void putFile(const std::string& path, const std::string& bytes) const;
    // Bends the answers to the next `count` GETs of `path` (-1: every one until clearHooks()):
    // status `status` (200 to 599), a "Location: `location`" header unless it is empty, and as
    // the body the file's bytes (its status's reason text when there is no file) with the whole
    // body's Content-Length, of which only `cutAfter` bytes are sent (-1: all) before the
    // connection closes. Routes of one path apply in the order added.
    void httpRoute(const std::string& path, int status, const std::string& location = "",
                   std::int64_t cutAfter = -1, int count = 1) const;
    // The requests the HTTPS listener read after request `since` (0: all), in order; every
    // request with a readable head counts, "/init" and refused ones too.
    std::vector<HttpRequestSeen> httpLog(int since = 0) const;
    // The id of the last request read so far (0 when none).
    int lastHttpRequestId() const;

    // Transcripts of the connections accepted after connection `since` (0: all), of one role
    // ("": both).
    std::vector<TranscriptConnection> transcripts(int since = 0, const std::string& role = "") const;
    // The id of the last connection accepted so far (0 when none).
    int lastConnectionId() const;
    // Every line the client sent (direction "in") on the connections after `since`, in order.
    std::vector<std::string> receivedLines(int since = 0, const std::string& role = "") const;

  private:
    void start(const std::vector<std::string>& extraArguments, std::uint16_t apiPort, std::uint16_t syncPort);

    TempDir data_;
    std::unique_ptr<ChildProcess> process_;
    std::uint16_t apiPort_ = 0;
    std::uint16_t syncPort_ = 0;
    std::uint16_t httpsPort_ = 0;
    std::uint16_t adminPort_ = 0;
    std::filesystem::path caPath_;
    std::string adminToken_;
};

}  // namespace nimbora::test
