// One client connection of the line protocol: TCP, normally wrapped in TLS, carrying command
// lines (fields joined by ":", ended by "\n"), optional length-counted payloads, and one reply
// line per command, optionally followed by data whose length the reply announces.
//
// Transport failures come back in place of a reply as the local markers below; a server never
// sends them. Protocol operations return a bool that is true only for the reply "OK", or the
// reply text itself (see each operation).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/session/TlsStream.h"

namespace nimbora {

inline constexpr std::string_view kSockEof = "SOCK-EOF";  // the peer closed; connection closed
inline constexpr std::string_view kSockErr = "SOCK-ERR";  // read failed for good, broken reply, or shutdown
// No reply in time: the timed read's limit (connection open), or the silence limit of
// ConnectionLimits (connection closed).
inline constexpr std::string_view kSockTimeout = "SOCK-T/O";
inline constexpr std::string_view kNetworkError = "NETWORK-ERROR";  // connect or write failed, or no reply
inline constexpr std::string_view kNoData = "NO-DATA";              // a "DATA" reply announcing no bytes

// Replies and data of the line protocol.
inline constexpr std::size_t kLineBufferSize = 32768;  // a reply line is at most 32767 bytes and "\n"
inline constexpr std::size_t kMaxDataParts = 256;      // parts of one multi-part "DATA" reply
// A connection idle longer than this (whole seconds) is closed and opened again before use.
inline constexpr std::chrono::seconds kIdleLimit{240};
inline constexpr std::uint32_t kDefaultReadTimeoutSeconds = 30;
// A blocked read returns at least this often, to look at the shutdown flag and the limits.
inline constexpr std::chrono::milliseconds kReadWakePeriod{1000};
// Announced data is read in chunks of this size, so that memory grows with the bytes that arrive.
inline constexpr std::size_t kDataReadChunk = 1u << 20;

// How long a connection waits for its server before it gives up.
struct ConnectionLimits {
    std::chrono::milliseconds connect = kDefaultOpenLimit;    // TCP connect to one address
    std::chrono::milliseconds handshake = kDefaultOpenLimit;  // TLS handshake
    // Silence within a reply: no byte of a reply line or of announced data for this long ends the
    // read (kSockTimeout, or a failed readExact) and closes the connection. The slowest answer of
    // the service is the "OK" to a payload of the largest size, which it hashes and syncs to disk
    // first: seconds on a slow disk; this is ten times that and more.
    std::chrono::milliseconds silence{120000};
    // Stall of a write: a server that takes no byte of a frame for this long (its receive window
    // stays closed) ends the write (kSockTimeout from request) and closes the connection.
    std::chrono::milliseconds stalledWrite{120000};
};

// Number of open connections of the process; read without a lock as a sign of being online.
std::int32_t openConnectionCount();

// Clock and pause of a connection: the idle limit is measured with `now`, and the pauses between
// retries (20 ms inside reads and writes, 1000 ms between attempts) go through `pause`, which
// returns false when a stop cut it short; a retry loop that can give up early then does.
struct ConnectionTiming {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<bool(std::chrono::milliseconds)> pause;

    // The steady clock, and sleeps that end early once the core stops.
    static ConnectionTiming system();
};

// The eleven fields of "CREATE-USER:", in line order.
using CreateUserFields = std::array<std::string, 11>;

// Used by one thread at a time (a lease of the pool, or the owner of a sync-host connection).
// Holds a socket: not copyable.
class ServerConnection {
  public:
    // For the current API host. The first connection of the process runs the network start
    // and the "/init" bootstrap first, so it already uses the bootstrapped host.
    ServerConnection();
    // For a given host ("name" or "name:port"), e.g. the sync host.
    explicit ServerConnection(std::string host);
    // Closes the connection.
    ~ServerConnection();

    ServerConnection(const ServerConnection&) = delete;
    ServerConnection& operator=(const ServerConnection&) = delete;

    const std::string& host() const { return host_; }
    std::uint16_t port() const { return port_; }
    bool isConnected() const { return connected_; }
    // Why the last connect failed or the connection was last closed on a broken reply.
    const std::string& lastError() const { return lastError_; }

    // Replaces the clock and the pauses (tests). The silence limit is measured on this clock.
    void setTiming(ConnectionTiming timing);
    // Replaces the limits (tests); they apply from the next connect and read on.
    void setLimits(const ConnectionLimits& limits) { limits_ = limits; }

    // Resolves the host (IPv4) and connects to its addresses in order, 1000 ms apart; the TLS
    // handshake verifies the certificate chain and the host name. The TCP connect and the
    // handshake are each bounded by the limits, and a core stop ends them and the connect.
    // While a session id is set, the new connection resumes that session (resumeSession); when
    // that fails the session id becomes kMustAuthSessionId and the connection is closed. An open
    // connection is kept as it is and gives true.
    bool connect();
    // Closes the connection; nothing happens on a closed one.
    void close();

    // The timed read's limit becomes `limit` seconds, and the socket's receive time-out `limit`
    // milliseconds, at most kReadWakePeriod (so a blocked read returns that often to check the
    // limit and the shutdown); kept for later connects of this object.
    void setReceiveTimeout(std::int32_t limit);

    // Writes all bytes; false (connection closed) when the peer has gone, writes keep failing,
    // the server takes nothing for the stalled-write limit (writeTimedOut() then) or the core
    // stops. A blocked write wakes every kReadWakePeriod to look at the limit and the stop.
    bool writeAll(std::string_view bytes);
    // Whether the last writeAll ended on the stalled-write limit.
    bool writeTimedOut() const { return writeTimedOut_; }
    // The command line, the payload when given, then "\n"; on failure pauses 1000 ms,
    // reconnects and writes the whole frame again, up to 2 attempts; a write that ended on the
    // stalled-write limit is not tried again (it would make the caller wait that long once more).
    bool writeFrame(std::string_view command, std::optional<std::string_view> payload);
    // One command, one reply line; a marker on failure (see kNetworkError), kSockTimeout when
    // the server stops taking the frame for the stalled-write limit or the reply does not come
    // within the silence limit (the connection is then closed and the
    // next request connects again). A command with payload must end its line with the payload
    // length and "\n" itself.
    std::string request(std::string_view command, std::optional<std::string_view> payload = std::nullopt);
    std::string sendCommand(std::string_view command) { return request(command); }
    // One frame of requestAll: a command line as request takes it, and its payload if any.
    struct Frame {
        std::string command;
        std::optional<std::string_view> payload;
    };
    // Several commands in one go: every frame is written, in order, before the first reply is
    // read, so that their round trips overlap; then one reply line per frame, in order. Nothing is
    // sent again: when a write or a read fails, the connection is closed (the next request
    // connects anew) and that frame and every later one get kNetworkError (kSockTimeout for a
    // stalled write or silence past the limit). The caller sends again what it still needs.
    // For commands whose replies are one line each.
    std::vector<std::string> requestAll(const std::vector<Frame>& frames);

    // One reply line without its "\n", or kSockEof / kSockErr. A line that does not end
    // within kLineBufferSize bytes is a broken reply: the connection is closed, kSockErr.
    // Silence past the limit closes the connection: kSockTimeout. A core stop: kSockErr within
    // kReadWakePeriod, the connection left as it is.
    std::string readLine();
    // As readLine, bounded by the receive time-out limit (kSockTimeout, connection open).
    std::string readLineWithTimeout();
    // Reads exactly `count` bytes into `buffer`; `count` on success, 0 on failure (the
    // connection is then closed), also after silence past the limit or at a core stop. Never
    // returns fewer bytes than asked.
    std::int32_t readExact(std::size_t count, void* buffer);

    // Reply readers. requestData: "OK" with the announced bytes in `out`, kNoData, kNetworkError,
    // or any other reply line unchanged. A "DATA" length that is not a decimal number within
    // settings::kMaxDataPayload is a broken reply: the connection is closed and the command
    // sent again once. Memory grows with the bytes that arrive, kDataReadChunk at a time.
    std::string requestData(std::string_view command, std::optional<std::string_view> payload,
                            std::string& out);
    std::string requestDataCopy(std::string_view command, std::optional<std::string_view> payload,
                                std::string& out) {
        return requestData(command, payload, out);
    }
    // "OK" with one entry per part that carries bytes, kNetworkError, or another first reply
    // line unchanged (kSockTimeout among them when that line does not come). At most
    // kMaxDataParts parts of together at most settings::kMaxDataPayload bytes; a part that
    // passes it is a broken reply, as above.
    std::string requestDataParts(std::string_view command, std::vector<std::string>& out);

    // Commands. Block ids and fsids are 64 lowercase hex digits; no field may contain ":".
    bool sendPrefetchHint(std::string_view ids, std::string_view b = {});  // "PRE:"
    std::string hasBlocks(std::string_view ids);                           // "HAS:"; "" on "UNAUTHORIZED"
    bool getBlock(std::string_view blockId, std::string& out);             // "GET:"
    bool putBlock(std::string_view blockId, std::string_view payload, std::uint64_t plainLength);  // "PUT:"
    bool getServerTime(std::int64_t& out);                                                         // "TIME"
    bool createFilesystemHash(std::string_view fsid);                        // "FS-CREATE-HASH:"
    std::string requestFilesystemHash(std::string_view fsid);                // the same; the reply
    bool deleteFilesystem(std::string_view fsid);                            // "FS-DELETE:"
    bool getManifest(std::string_view fsid, std::vector<std::string>& out);  // "FS-GET-MANIFEST:"
    bool putManifest(std::string_view fsid, std::string_view clientId, std::string_view payload);
    bool putPatch(std::string_view a, std::string_view payload);           // "FS-PUT-PATCH:"
    bool getFilesystemHead(std::string_view fsid, std::string& out);       // "FS-GET-HEAD:"
    bool getConfig(std::string_view userUuid, std::string& out);           // "CONFIG-GET:"
    bool putConfig(std::string_view userUuid, std::string_view payload);   // "CONFIG-PUT:"
    bool getVersion(std::string_view key, std::string& out);               // "VERSION-GET:"
    bool putVersion(std::string_view key, std::string_view payload);       // "VERSION-PUT:"
    bool subscribe(std::string_view userUuid, std::string_view clientId);  // "USER-SUB:"
    bool sendUserBroadcast(std::string_view userUuid, std::string_view clientId, std::string_view payload);
    bool sendClientMeta(std::string_view text, std::optional<std::string_view> payload = std::nullopt);
    // "CREATE-USER:": 0 on "OK" or an empty reply, the server's error code, or 9999.
    std::int32_t createUser(const CreateUserFields& fields, std::string_view payload);
    // "TIME\n" written directly; true when any line arrives within the timed read.
    bool ping();
    // "DUMP\n" written directly; no reply is read.
    bool dump();

    // Session resumption run by connect while a session id is set: "USE-SESSION:", falling back
    // to login. Returns whether the connection may be used.
    bool resumeSession();
    // Challenge login on this connection: 0 logged in, 1 refused or transport failure, 3 a reply
    // of the wrong form, 5 the bytes after the session id could not be read.
    std::int32_t login();
    // "GET-USER-UUID:": the uuid of the account with this e-mail address.
    bool getUserUuid(std::string_view email, std::string& uuid);
    // "ENC-KEY-GET:": the account's data key, unwrapped with the password hash (turned into the
    // key by SHA-256 when `hashKey` is set).
    bool getEncryptionKey(std::string_view passwordHash, std::string_view userUuid, std::string& dataKey,
                          bool hashKey);

  private:
    enum class ReadMode { kPlain, kTimed };

    void setUp(bool forApiHost);
    std::string readLineImpl(ReadMode mode);
    // Reads `count` announced bytes into `out`, growing it as they arrive; false as readExact.
    bool readAnnounced(std::size_t count, std::string& out);
    // Whether a read that has heard nothing since `quietSince` has waited past the silence limit.
    bool silentTooLong(std::chrono::steady_clock::time_point quietSince) const;
    // The socket's receive time-out: how often a blocked read wakes.
    std::chrono::milliseconds wakePeriod() const;
    bool idleTooLong() const;
    // Reconnects a connection idle too long and connects a closed one; inside a resumption
    // only reports whether the connection is open.
    bool ensureConnected();
    void markActive() { lastActivity_ = timing_.now(); }

    std::unique_ptr<TlsStream> stream_;  // null while closed
    TlsContext tlsContext_;              // made at construction when TLS is on; null otherwise
    bool tlsEnabled_ = true;
    std::uint16_t port_ = 0;
    std::string host_;      // as given: "name" or "name:port"
    std::string hostName_;  // host_ without its port: resolved and verified
    bool connected_ = false;
    // kLineBufferSize bytes read from the stream: [readStart_, readEnd_) arrived behind the last
    // line handed out (the next line's start, or data for readExact). Emptied by close().
    std::unique_ptr<char[]> readBuffer_;
    std::size_t readStart_ = 0;
    std::size_t readEnd_ = 0;
    std::int32_t connectRounds_ = 1;
    std::int32_t attempts_ = 2;
    std::uint32_t readTimeoutSeconds_ = kDefaultReadTimeoutSeconds;
    std::optional<std::chrono::milliseconds> receiveTimeout_;  // applied at each connect once set
    std::chrono::steady_clock::time_point lastActivity_;
    // True while this connection resumes its session: nothing reconnects meanwhile, so a server
    // that closes every connection cannot drive connect -> resume -> request -> connect.
    bool resuming_ = false;
    bool writeTimedOut_ = false;
    ConnectionTiming timing_;
    ConnectionLimits limits_;
    std::string lastError_;
};

}  // namespace nimbora
