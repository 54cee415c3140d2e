/*
 * Carries the line protocol over one TCP or TLS stream. request() makes sure of a connection,
 * sends a frame with writeFrame() and reads one reply line; requestData() and requestDataParts()
 * then read the announced bytes through readExact(), which first takes what readLine() left in the
 * shared buffer. Replies are matched to commands by order alone, so a connection whose read
 * position has become uncertain is closed, not reused. Blocked reads and writes wake periodically,
 * which is when a stop or an exceeded limit is noticed.
 */
#include "core/session/ServerConnection.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>
#include <utility>

#include "core/runtime/BuildSettings.h"
#include "core/runtime/GlobalShutdownRegistry.h"
#include "core/runtime/TimeUtils.h"
#include "core/session/ApiBootstrap.h"
#include "core/session/ReplyFields.h"
#include "core/session/SessionState.h"

namespace nimbora {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kIoRetryPause{20};
constexpr milliseconds kAttemptPause{1000};
constexpr int kReadRetries = 3;    // per line or per readExact call
constexpr int kWriteRetries = 10;  // immediate retries per writeAll call
constexpr int kWriteFailuresInARow = 5;

// Raised in connect() and lowered in close(), there only while connected_ is set, so a connection
// counts once however often close() runs.
std::atomic<std::int32_t> openConnections{0};

// Serialises the per-connection set-up: one TLS context at a time, one network start.
std::mutex& setUpMutex() {
    static auto* const mutex = new std::mutex();  // never destroyed, like the connections
    return *mutex;
}

// Lets unique_ptr free the getaddrinfo list on every return path of connect(); for a null list
// unique_ptr skips the call.
struct AddressListDeleter {
    void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

// Marks a connection as resuming its session for the lifetime of the scope.
class ResumingScope {
  public:
    explicit ResumingScope(bool& flag) : flag_(flag) { flag_ = true; }
    // Runs on an exception as well. The flag is cleared, not restored, so scopes on one flag must
    // not nest; a copied scope would clear it too early.
    ~ResumingScope() { flag_ = false; }
    ResumingScope(const ResumingScope&) = delete;
    ResumingScope& operator=(const ResumingScope&) = delete;

  private:
    bool& flag_;
};

}  // namespace

std::int32_t openConnectionCount() {
    return openConnections.load(std::memory_order_relaxed);
}

// The pause gives false once the core is stopping, which the loops that repeat a whole exchange
// take as the signal to give up.
ConnectionTiming ConnectionTiming::system() {
    return {[] { return std::chrono::steady_clock::now(); },
            [](milliseconds pause) {
                sleepFor(pause);
                return !isShuttingDown();
            }};
}

ServerConnection::ServerConnection()
    : readBuffer_(std::make_unique<char[]>(kLineBufferSize)), timing_(ConnectionTiming::system()) {
    setUp(true);
}

ServerConnection::ServerConnection(std::string host)
    : host_(std::move(host)),
      readBuffer_(std::make_unique<char[]>(kLineBufferSize)),
      timing_(ConnectionTiming::system()) {
    setUp(false);
}

ServerConnection::~ServerConnection() {
    close();
}

void ServerConnection::setUp(bool forApiHost) {
    std::lock_guard lock(setUpMutex());
    // The network start runs before the API host is copied, so that the first connection of the
    // process already uses the bootstrapped host.
    startNetworking();
    if (forApiHost) host_ = apiHost();
    const NetworkSettings settings = networkSettings();
    tlsEnabled_ = settings.tlsEnabled;
    const HostAndPort target = splitHostPort(host_, settings.port);
    hostName_ = target.name;
    port_ = target.port;
    if (tlsEnabled_) {
        // A context that cannot be made, or a CA bundle that does not load, shows at connect:
        // without a context every connect fails, without the bundle its servers are refused.
        tlsContext_ = makeTlsClientContext(settings.caBundle, lastError_);
    }
    markActive();
}

// The activity mark is renewed along with the clock, because idleTooLong() subtracts it from
// timing_.now(), and a time taken from another clock would make that difference meaningless.
void ServerConnection::setTiming(ConnectionTiming timing) {
    timing_ = std::move(timing);
    markActive();
}

// Tries the resolved addresses in order, connectRounds_ times over, until one opens: two addresses
// and three rounds make up to six attempts, with a pause after each failure. If a session id is
// stored, it is resumed before success is reported, and a failed resumption ends the call without
// trying further addresses.
bool ServerConnection::connect() {
    // A leased connection may already be open: it is used as it is.
    if (connected_) return true;

    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // No service is passed, so the entries carry no usable port; port_ is put into a copy of each
    // address below.
    const int resolved = getaddrinfo(hostName_.c_str(), nullptr, &hints, &found);
    std::unique_ptr<addrinfo, AddressListDeleter> addresses(found);
    if (resolved != 0 || !addresses) {
        lastError_ = "cannot resolve " + hostName_ + ": " + gai_strerror(resolved);
        close();
        return false;
    }
    // A null context is what TlsStream::open() gets when TLS is switched off. Going on without the
    // context here would therefore ask for a plain stream although TLS is enabled.
    if (tlsEnabled_ && !tlsContext_) {
        close();
        return false;
    }

    TlsOpenLimits openLimits{limits_.connect, limits_.handshake, [] { return isShuttingDown(); }};
    for (std::int32_t round = 0; round < connectRounds_; ++round) {
        for (const addrinfo* entry = addresses.get(); entry != nullptr; entry = entry->ai_next) {
            // The cast below reads a whole sockaddr_in, so entries of another family or a shorter
            // length are passed over.
            if (entry->ai_family != AF_INET || entry->ai_addrlen < sizeof(sockaddr_in)) continue;
            sockaddr_in address = *reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
            address.sin_port = htons(port_);
            close();
            stream_ = TlsStream::open(address, tlsEnabled_ ? tlsContext_.get() : nullptr, hostName_,
                                      lastError_, openLimits);
            if (!stream_) {
                // A stop ends the connect: no further address is tried.
                if (!timing_.pause(kAttemptPause) || isShuttingDown()) {
                    close();
                    return false;
                }
                continue;
            }
            // The count and the flag change together, as close() relies on it. Both come before
            // the resumption, because ensureConnected() answers with connected_ alone while
            // resuming_ is set.
            openConnections.fetch_add(1, std::memory_order_relaxed);
            connected_ = true;
            lastError_.clear();
            markActive();
            // Both time-outs are wake intervals, not deadlines: the blocked call returns, and the
            // read and write loops then check the stop and their own limits.
            stream_->setReceiveTimeout(wakePeriod());
            stream_->setSendTimeout(kReadWakePeriod);

            // Held from the check of the id to the end of the resumption, so connections that
            // reconnect at the same time go through it one after the other.
            std::lock_guard lock(loginMutex());
            if (!sessionId().empty()) {
                bool resumed = false;
                {
                    // Within this scope ensureConnected() and writeFrame() do not reconnect.
                    // Otherwise a stream lost during the resumption would lead back into connect()
                    // and to the login lock already held here.
                    ResumingScope scope(resuming_);
                    resumed = resumeSession();
                }
                if (!resumed) {
                    setSessionId(std::string(kMustAuthSessionId));
                    lastError_ = "the session could not be resumed";
                    close();
                    return false;
                }
            }
            return true;
        }
    }
    close();
    return false;
}

// May be called in any state and repeatedly. The buffer positions are reset with the stream, since
// leftover bytes would be read as the start of the next connection's first reply.
void ServerConnection::close() {
    stream_.reset();
    readStart_ = readEnd_ = 0;
    if (connected_) openConnections.fetch_sub(1, std::memory_order_relaxed);
    connected_ = false;
}

// A limit of 30 gives timed reads 30 s in all, with the socket waking after 30 ms or
// kReadWakePeriod, whichever is shorter. A negative limit counts as 0: the socket then wakes at
// kReadWakePeriod, and a timed read gives up at its first wake without a line.
void ServerConnection::setReceiveTimeout(std::int32_t limit) {
    const std::int32_t bounded = limit < 0 ? 0 : limit;
    readTimeoutSeconds_ = static_cast<std::uint32_t>(bounded);
    // The same number is the socket's time-out in milliseconds: it paces the timed read.
    receiveTimeout_ = milliseconds(bounded);
    if (stream_) stream_->setReceiveTimeout(wakePeriod());
}

// Capped at kReadWakePeriod, so a long receive time-out cannot delay the moment at which a blocked
// read notices a stop.
milliseconds ServerConnection::wakePeriod() const {
    if (!receiveTimeout_ || receiveTimeout_->count() <= 0) return kReadWakePeriod;
    return std::min(*receiveTimeout_, kReadWakePeriod);
}

bool ServerConnection::silentTooLong(std::chrono::steady_clock::time_point quietSince) const {
    return timing_.now() - quietSince >= limits_.silence;
}

// True means that the stream took all bytes. A failure on an open stream closes it, because part
// of a frame may already be out. writeTimedOut_ sets a stalled server apart from other failures,
// so that callers report a time-out and do not send again.
bool ServerConnection::writeAll(std::string_view bytes) {
    writeTimedOut_ = false;
    if (!stream_) return false;
    std::size_t written = 0;
    int failuresInARow = 0;
    int retries = 0;
    auto stalledSince = timing_.now();
    while (written < bytes.size()) {
        const TlsStream::IoResult result = stream_->write(bytes.data() + written, bytes.size() - written);
        switch (result.status) {
            case TlsStream::IoStatus::kOk:
                written += result.bytes;
                failuresInARow = 0;
                // Restarted by each accepted write, so the limit applies to a standstill and not
                // to the whole transfer: a large payload that moves slowly but steadily is not cut
                // off.
                stalledSince = timing_.now();
                break;
            case TlsStream::IoStatus::kTimedOut:
                // A wake of the blocked write: the server took nothing for a wake period.
                if (isShuttingDown()) {
                    lastError_ = "stopped while writing";
                    close();
                    return false;
                }
                if (timing_.now() - stalledSince >= limits_.stalledWrite) {
                    lastError_ = "the server took no bytes within " +
                                 std::to_string(limits_.stalledWrite.count()) + " ms";
                    writeTimedOut_ = true;
                    close();
                    return false;
                }
                break;
            case TlsStream::IoStatus::kRetry:
                // Two counts work together: five retries without an accepted write between them
                // close the connection, while the total decides on pausing. With four retries
                // before each accepted write, the first ten go on at once and from the eleventh on
                // each waits 20 ms.
                if (++failuresInARow >= kWriteFailuresInARow) {
                    close();
                    return false;
                }
                if (retries < kWriteRetries) {
                    ++retries;
                } else {
                    timing_.pause(kIoRetryPause);
                }
                break;
            case TlsStream::IoStatus::kEndOfStream:
            case TlsStream::IoStatus::kFailed:
                close();
                return false;
        }
    }
    return true;
}

// Sends the command, the payload if there is one, and a closing newline. After a failure the frame
// starts again from its first byte, since the new connection has seen nothing of the broken one.
bool ServerConnection::writeFrame(std::string_view command, std::optional<std::string_view> payload) {
    for (std::int32_t attempt = 0; attempt < attempts_; ++attempt) {
        if (writeAll(command) && (!payload || writeAll(*payload)) && writeAll("\n")) return true;
        // Inside a resumption nothing reconnects (see resuming_).
        if (resuming_ || writeTimedOut_) return false;
        if (!timing_.pause(kAttemptPause) || !connect()) return false;
    }
    return false;
}

// The idle time is cut to whole seconds before the comparison, so a fraction of a second beyond
// the limit does not count yet.
bool ServerConnection::idleTooLong() const {
    return std::chrono::duration_cast<std::chrono::seconds>(timing_.now() - lastActivity_) > kIdleLimit;
}

// An idle connection is replaced before it is used, so the command does not have to fail on it
// first. During a resumption the state is only reported.
bool ServerConnection::ensureConnected() {
    if (resuming_) return connected_;
    if (connected_ && idleTooLong()) close();
    return connected_ || connect();
}

// Returns the reply line or a marker: kNetworkError when no attempt succeeded, kSockTimeout when
// the server stalled. A command whose reply was lost is sent again on a new connection, so the
// server can receive it more than once.
std::string ServerConnection::request(std::string_view command, std::optional<std::string_view> payload) {
    for (std::int32_t attempt = 0; attempt < attempts_; ++attempt) {
        if (!ensureConnected()) return std::string(kNetworkError);
        if (!writeFrame(command, payload)) return std::string(writeTimedOut_ ? kSockTimeout : kNetworkError);
        std::string reply = readLine();
        if (reply == kSockEof || reply == kSockErr) {
            // A stop cuts the pause short and ends the attempts.
            if (!resuming_ && !timing_.pause(kAttemptPause)) break;
            continue;
        }
        // No reply within the silence limit: the connection is closed; sending the command
        // again would make the caller wait that long once more.
        if (reply == kSockTimeout) return reply;
        markActive();
        return reply;
    }
    return std::string(kNetworkError);
}

// Writes all frames before reading the first reply, which saves a round trip per frame. The result
// has one entry for each frame, in the same order. Unlike request(), it sends nothing again after
// a failure.
std::vector<std::string> ServerConnection::requestAll(const std::vector<Frame>& frames) {
    std::vector<std::string> replies;
    replies.reserve(frames.size());
    const auto failRest = [&](std::string_view marker) {
        if (connected_) close();
        // Replies already read are kept: if the second of three fails, the result is the first
        // reply followed by two markers. The connection is closed because replies still under way
        // would be taken for those of later commands.
        replies.resize(frames.size(), std::string(marker));
        return replies;
    };
    if (frames.empty()) return replies;
    if (!ensureConnected()) return failRest(kNetworkError);
    // Lines and small payloads are gathered into one write; a large payload goes on its own.
    constexpr std::size_t kGatherLimit = 64 * 1024;
    std::string gathered;
    const auto flush = [&] {
        const bool written = gathered.empty() || writeAll(gathered);
        gathered.clear();
        return written;
    };
    for (const Frame& frame : frames) {
        gathered += frame.command;
        if (frame.payload && frame.payload->size() > kGatherLimit) {
            // The gathered bytes go first, as they end with this payload's own command line.
            // Writing the payload directly spares copying it.
            if (!flush() || !writeAll(*frame.payload)) {
                return failRest(writeTimedOut_ ? kSockTimeout : kNetworkError);
            }
        } else if (frame.payload) {
            gathered += *frame.payload;
        }
        gathered += '\n';
        if (gathered.size() > kGatherLimit && !flush()) {
            return failRest(writeTimedOut_ ? kSockTimeout : kNetworkError);
        }
    }
    if (!flush()) return failRest(writeTimedOut_ ? kSockTimeout : kNetworkError);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        std::string reply = readLine();
        if (reply == kSockEof || reply == kSockErr) return failRest(kNetworkError);
        if (reply == kSockTimeout) return failRest(kSockTimeout);
        replies.push_back(std::move(reply));
    }
    markActive();
    return replies;
}

std::string ServerConnection::readLine() {
    return readLineImpl(ReadMode::kPlain);
}

std::string ServerConnection::readLineWithTimeout() {
    return readLineImpl(ReadMode::kTimed);
}

// Returns the next line without its newline, or a marker. kPlain limits the silence between
// arriving bytes and closes the connection when that runs out. kTimed limits the whole wait from
// the start of the call and on time-out keeps the connection open, with any partial line still
// buffered.
std::string ServerConnection::readLineImpl(ReadMode mode) {
    if (!stream_) return std::string(kSockErr);
    const auto start = timing_.now();
    auto quietSince = start;  // updated at the first wake after bytes arrived
    bool arrived = false;
    std::size_t scanned = readStart_;  // the buffered bytes before this hold no "\n"
    int retries = 0;
    for (;;) {
        // Checked before the buffer is searched, so during a stop even a complete buffered line is
        // not delivered.
        if (isShuttingDown()) return std::string(kSockErr);
        char* const buffer = readBuffer_.get();
        if (const void* newline = std::memchr(buffer + scanned, '\n', readEnd_ - scanned)) {
            const auto end = static_cast<std::size_t>(static_cast<const char*>(newline) - buffer);
            std::string line(buffer + readStart_, end - readStart_);
            readStart_ = end + 1;
            return line;
        }
        if (readEnd_ - readStart_ == kLineBufferSize) {
            // The line does not fit: the rest cannot be told apart from the next reply.
            lastError_ = "reply line longer than " + std::to_string(kLineBufferSize - 1) + " bytes";
            close();
            return std::string(kSockErr);
        }
        // In a buffer of 100 bytes with readStart_ at 90, the last ten bytes move to the front and
        // 90 become free. With nothing pending, both positions simply return to 0.
        if (readEnd_ == kLineBufferSize) {
            // The line begun so far moves to the buffer's start, making room behind it.
            std::memmove(buffer, buffer + readStart_, readEnd_ - readStart_);
            readEnd_ -= readStart_;
            readStart_ = 0;
        }
        // The search above found no newline up to here, so the next pass looks at the new bytes
        // only.
        scanned = readEnd_;
        // As much as has arrived: what follows the line stays buffered for the next line or
        // readExact.
        const TlsStream::IoResult result = stream_->read(buffer + readEnd_, kLineBufferSize - readEnd_);
        if (result.status == TlsStream::IoStatus::kOk) {
            readEnd_ += result.bytes;
            arrived = arrived || result.bytes > 0;
            continue;
        }
        if (result.status == TlsStream::IoStatus::kEndOfStream) {
            close();
            return std::string(kSockEof);
        }
        if (mode == ReadMode::kTimed) {
            if (result.status == TlsStream::IoStatus::kTimedOut ||
                result.status == TlsStream::IoStatus::kRetry) {
                // Whole seconds are compared, so 1.9 s count as 1. Bytes that arrive do not extend
                // this wait.
                const auto waited = std::chrono::duration_cast<std::chrono::seconds>(timing_.now() - start);
                if (waited.count() >= static_cast<std::int64_t>(readTimeoutSeconds_)) {
                    return std::string(kSockTimeout);
                }
                continue;
            }
            close();
            return std::string(kSockErr);
        }
        if (result.status == TlsStream::IoStatus::kTimedOut) {
            // A wake of the blocked read: the shutdown flag is looked at above.
            if (arrived) {
                // The silence is counted from this wake and not from the last byte, so the
                // connection may stay quiet for up to about one wake period beyond the limit.
                quietSince = timing_.now();
                arrived = false;
            } else if (silentTooLong(quietSince)) {
                // A late reply could not be told apart from the next one: the connection goes.
                lastError_ = "no reply within " + std::to_string(limits_.silence.count()) + " ms";
                close();
                return std::string(kSockTimeout);
            }
            continue;
        }
        timing_.pause(kIoRetryPause);
        if (result.status == TlsStream::IoStatus::kRetry && retries < kReadRetries) {
            ++retries;
            continue;
        }
        close();
        return std::string(kSockErr);
    }
}

// Returns count when all bytes are in the buffer and 0 on failure; the result is an int32, hence
// the upper bound on count. A failure closes the connection, since the rest of the data would be
// read as reply lines. A count of 0 also gives 0 but leaves the connection alone.
std::int32_t ServerConnection::readExact(std::size_t count, void* buffer) {
    if (count == 0) return 0;
    if (!stream_ || count > static_cast<std::size_t>(INT32_MAX)) {
        close();
        return 0;
    }
    auto* bytes = static_cast<char*>(buffer);
    // Bytes that arrived behind the last line come first.
    std::size_t done = std::min(count, readEnd_ - readStart_);
    std::memcpy(bytes, readBuffer_.get() + readStart_, done);
    readStart_ += done;
    int retries = 0;
    auto quietSince = timing_.now();
    bool arrived = false;
    while (done < count) {
        const TlsStream::IoResult result = stream_->read(bytes + done, count - done);
        if (result.status == TlsStream::IoStatus::kOk) {
            done += result.bytes;
            arrived = true;
            continue;
        }
        if (result.status == TlsStream::IoStatus::kTimedOut) {
            // A stop or too long a silence falls through to the close below; the other branches
            // continue reading.
            if (isShuttingDown()) {
                lastError_ = "stopped while reading data";
            } else if (arrived) {
                quietSince = timing_.now();
                arrived = false;
                continue;
            } else if (!silentTooLong(quietSince)) {
                continue;
            } else {
                lastError_ = "no data within " + std::to_string(limits_.silence.count()) + " ms";
            }
        } else if (result.status == TlsStream::IoStatus::kRetry && retries < kReadRetries) {
            ++retries;
            timing_.pause(kIoRetryPause);
            continue;
        }
        close();
        return 0;
    }
    return static_cast<std::int32_t>(count);
}

// Reads in pieces of at most kDataReadChunk, so memory follows the bytes that really arrive and
// not the announced length. out is replaced only once everything is there; on failure readExact()
// has already closed the connection.
bool ServerConnection::readAnnounced(std::size_t count, std::string& out) {
    std::string data;
    while (data.size() < count) {
        const std::size_t done = data.size();
        const std::size_t chunk = std::min(count - done, kDataReadChunk);
        data.resize(done + chunk);  // the capacity grows geometrically with what arrived
        if (readExact(chunk, data.data() + done) != static_cast<std::int32_t>(chunk)) return false;
    }
    out = std::move(data);
    return true;
}

// "DATA:5" is followed by exactly five bytes, which go into out, and the result is "OK". A length
// below 1 gives kNoData and leaves out alone. A reply other than DATA is returned as it came, so
// the caller sees the server's own answer. Broken or incomplete data leads to another attempt on a
// new connection.
std::string ServerConnection::requestData(std::string_view command, std::optional<std::string_view> payload,
                                          std::string& out) {
    for (std::int32_t attempt = 0; attempt < attempts_; ++attempt) {
        std::string reply = request(command, payload);  // connects when needed, marks the activity
        if (reply == kNetworkError) return reply;
        const auto fields = splitReply(reply);
        if (fields[0] != "DATA") return reply;
        const std::optional<std::int64_t> length = parseAnnouncedLength(replyField(fields, 1));
        // Lengths below 1 are sorted out first, because a negative number cast to unsigned in the
        // next check would turn into a huge one.
        if (length && *length < 1) return std::string(kNoData);
        if (length && static_cast<std::uint64_t>(*length) <= settings::kMaxDataPayload) {
            if (readAnnounced(static_cast<std::size_t>(*length), out)) return "OK";
        } else {
            // Not a length, or beyond the limit: the bytes that follow cannot be skipped.
            lastError_ = "broken DATA reply";
            close();
        }
        if (!timing_.pause(kAttemptPause)) break;
    }
    return std::string(kNetworkError);
}

// The first line announces the number of parts, and each part has a header line with its length in
// the second field. Three parts of 4, 0 and 6 bytes give "OK" with two entries, so out can be
// shorter than the announced count. A failure in any part discards the whole attempt.
std::string ServerConnection::requestDataParts(std::string_view command, std::vector<std::string>& out) {
    for (std::int32_t attempt = 0; attempt < attempts_; ++attempt) {
        if (!ensureConnected()) return std::string(kNetworkError);
        // Entries left by a failed attempt must not be mixed with those of the next one.
        out.clear();
        std::string reply = sendCommand(command);  // marks the activity
        if (reply == kNetworkError) return reply;
        const auto fields = splitReply(reply);
        if (fields[0] != "DATA") return reply;
        const std::optional<std::int64_t> count = parseAnnouncedLength(replyField(fields, 1));
        if (count && *count < 1) return "OK";
        bool complete = count && static_cast<std::uint64_t>(*count) <= kMaxDataParts;
        std::uint64_t total = 0;  // bytes announced by the parts so far
        for (std::int64_t part = 0; complete && part < *count; ++part) {
            const std::string header = readLine();
            if (header == kSockEof || header == kSockErr || header == kSockTimeout) {
                complete = false;
                break;
            }
            const std::optional<std::int64_t> length =
                parseAnnouncedLength(replyField(splitReply(header), 1));
            if (!length) {
                complete = false;
                break;
            }
            if (*length < 1) continue;  // counts as a part, adds no entry
            // The sum is checked before the part's bytes are read, so many small parts cannot
            // together exceed the limit that applies to a single payload.
            total += static_cast<std::uint64_t>(*length);
            if (total > settings::kMaxDataPayload) {
                complete = false;
                break;
            }
            std::string data;
            if (!readAnnounced(static_cast<std::size_t>(*length), data)) {
                complete = false;
                break;
            }
            out.push_back(std::move(data));
        }
        if (complete) return "OK";
        // A read failure that has already closed the connection keeps its own message in
        // lastError_.
        if (connected_) {
            lastError_ = "broken multi-part DATA reply";
            close();
        }
        if (!timing_.pause(kAttemptPause)) break;
    }
    out.clear();
    return std::string(kNetworkError);
}

}  // namespace nimbora
