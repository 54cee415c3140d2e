// The commands of the line protocol, as operations of ServerConnection.
#include <string>

#include "core/blockstore/BlockCipher.h"
#include "core/runtime/Analytics.h"
#include "core/runtime/SafeSingleton.h"
#include "core/session/ReplyFields.h"
#include "core/session/ServerConnection.h"

namespace nimbora {
namespace {

using std::chrono::milliseconds;

constexpr std::string_view kOk = "OK";
constexpr std::string_view kUnauthorized = "UNAUTHORIZED";
constexpr int kPutAttempts = 5;
constexpr milliseconds kPutPause{1000};
// Also stands for replies that hold no usable code, not just for the server's own 9999.
constexpr std::int32_t kCreateUserUnknownError = 9999;

// "<prefix><fields joined by ':'>:<payload length>\n": the line of a command with payload.
std::string payloadLine(std::string line, std::size_t payloadLength) {
    // This newline ends the command line only; writeFrame() sends the payload next and a further
    // newline after it. "FS-PUT-PATCH:x" with 12 payload bytes becomes "FS-PUT-PATCH:x:12\n".
    line += ':';
    line += std::to_string(payloadLength);
    line += '\n';
    return line;
}

std::string concat(std::initializer_list<std::string_view> parts) {
    std::string text;
    for (std::string_view part : parts) text += part;
    return text;
}

}  // namespace

// An empty b is left out together with its colon: ids "x" with b "y" give "PRE:x:y", without b
// just "PRE:x".
bool ServerConnection::sendPrefetchHint(std::string_view ids, std::string_view b) {
    std::string line = concat({"PRE:", ids});
    if (!b.empty()) line += concat({":", b});
    return sendCommand(line) == kOk;
}

// An UNAUTHORIZED reply becomes an empty string. Other replies, the markers of a failed exchange
// included, are handed on as they came, so the caller has to tell them apart.
std::string ServerConnection::hasBlocks(std::string_view ids) {
    countUsage("HasCount");
    std::string reply = sendCommand(concat({"HAS:", ids}));
    if (reply == kUnauthorized) return {};
    return reply;
}

// The block that zeroBlockId() names is answered locally with empty content, after being counted
// like other gets.
bool ServerConnection::getBlock(std::string_view blockId, std::string& out) {
    countUsage("GetCount");
    if (blockId == zeroBlockId()) {
        out.clear();
        return true;
    }
    return requestDataCopy(concat({"GET:", blockId}), std::nullopt, out) == kOk;
}

// Repeats until the server says OK, at most five times with a pause after each failure.
// UNAUTHORIZED ends it at once, and a stop ends it at the next pause. request() makes attempts of
// its own, so one round here can mean several sends. Id "x" with 3 payload bytes and a plain
// length of 10 gives "PUT:x:3:10\n".
bool ServerConnection::putBlock(std::string_view blockId, std::string_view payload,
                                std::uint64_t plainLength) {
    countUsage("PutCount");
    const std::string line = concat(
        {"PUT:", blockId, ":", std::to_string(payload.size()), ":", std::to_string(plainLength), "\n"});
    for (int attempt = 0; attempt < kPutAttempts; ++attempt) {
        const std::string reply = request(line, payload);
        if (reply == kOk) return true;
        if (reply == kUnauthorized) return false;
        if (!timing_.pause(kPutPause)) return false;
    }
    return false;
}

// A reply that is not wholly a decimal number gives false and leaves out unchanged.
bool ServerConnection::getServerTime(std::int64_t& out) {
    const std::string reply = sendCommand("TIME");
    const std::optional<std::int64_t> time = parseDecimal(reply);
    if (!time) return false;
    out = *time;
    return true;
}

bool ServerConnection::createFilesystemHash(std::string_view fsid) {
    return requestFilesystemHash(fsid) == kOk;
}

std::string ServerConnection::requestFilesystemHash(std::string_view fsid) {
    return sendCommand(concat({"FS-CREATE-HASH:", fsid}));
}

bool ServerConnection::deleteFilesystem(std::string_view fsid) {
    return sendCommand(concat({"FS-DELETE:", fsid})) == kOk;
}

bool ServerConnection::getManifest(std::string_view fsid, std::vector<std::string>& out) {
    return requestDataParts(concat({"FS-GET-MANIFEST:", fsid}), out) == kOk;
}

bool ServerConnection::putManifest(std::string_view fsid, std::string_view clientId,
                                   std::string_view payload) {
    return request(payloadLine(concat({"FS-PUT-MANIFEST:", fsid, ":", clientId}), payload.size()), payload) ==
           kOk;
}

bool ServerConnection::putPatch(std::string_view a, std::string_view payload) {
    return request(payloadLine(concat({"FS-PUT-PATCH:", a}), payload.size()), payload) == kOk;
}

// The head stands in the reply line itself, so no payload is read: "DATA:h1" gives "h1". A bare
// "DATA" gives true with an empty out, and fields after the second are dropped.
bool ServerConnection::getFilesystemHead(std::string_view fsid, std::string& out) {
    const std::string reply = sendCommand(concat({"FS-GET-HEAD:", fsid}));
    const auto fields = splitReply(reply);
    if (fields[0] != "DATA") return false;
    out = replyField(fields, 1);
    return true;
}

bool ServerConnection::getConfig(std::string_view userUuid, std::string& out) {
    return requestDataCopy(concat({"CONFIG-GET:", userUuid}), std::nullopt, out) == kOk;
}

bool ServerConnection::putConfig(std::string_view userUuid, std::string_view payload) {
    return request(payloadLine(concat({"CONFIG-PUT:", userUuid}), payload.size()), payload) == kOk;
}

bool ServerConnection::getVersion(std::string_view key, std::string& out) {
    return requestDataCopy(concat({"VERSION-GET:", key}), std::nullopt, out) == kOk;
}

bool ServerConnection::putVersion(std::string_view key, std::string_view payload) {
    return request(payloadLine(concat({"VERSION-PUT:", key}), payload.size()), payload) == kOk;
}

bool ServerConnection::subscribe(std::string_view userUuid, std::string_view clientId) {
    return sendCommand(concat({"USER-SUB:", userUuid, ":", clientId})) == kOk;
}

bool ServerConnection::sendUserBroadcast(std::string_view userUuid, std::string_view clientId,
                                         std::string_view payload) {
    return request(payloadLine(concat({"USER-BROADCAST:", userUuid, ":", clientId}), payload.size()),
                   payload) == kOk;
}

// No payload and an empty payload differ: the first sends the text alone, the second appends ":0"
// and goes out as a payload frame.
bool ServerConnection::sendClientMeta(std::string_view text, std::optional<std::string_view> payload) {
    const std::string line = concat({"CLIENT-META:", text});
    if (!payload) return sendCommand(line) == kOk;
    return request(payloadLine(line, payload->size()), payload) == kOk;
}

// Gives 0 for OK and the number from an "ERROR:<code>" reply. The payload length is not appended
// here, unlike with payloadLine(): the line consists of the fields as given.
std::int32_t ServerConnection::createUser(const CreateUserFields& fields, std::string_view payload) {
    std::string line = "CREATE-USER:";
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) line += ':';
        line += fields[i];
    }
    line += '\n';
    const std::string reply = request(line, payload);
    if (reply.empty()) return 0;
    const auto replyFields = splitReply(reply);
    if (replyFields[0] == kOk) return 0;
    if (replyFields[0] != "ERROR" || replyFields.size() < 2 || replyFields[1] == "9999") {
        return kCreateUserUnknownError;
    }
    // A leading decimal number: blanks, an optional sign, digits; the rest is ignored.
    std::string_view code = replyFields[1];
    while (!code.empty() && (code.front() == ' ' || code.front() == '\t')) code.remove_prefix(1);
    // "12abc" gives 12 and "-5 x" gives -5, while "abc" or a lone "-" leaves nothing that
    // parseDecimal() accepts and ends as 9999.
    std::size_t digitsEnd = (!code.empty() && (code.front() == '+' || code.front() == '-')) ? 1 : 0;
    while (digitsEnd < code.size() && code[digitsEnd] >= '0' && code[digitsEnd] <= '9') ++digitsEnd;
    const std::optional<std::int64_t> number = parseDecimal(code.substr(0, digitsEnd));
    // parseDecimal() works in 64 bits, so the range is checked before narrowing: 3000000000 gives
    // 9999 instead of a wrapped number.
    if (!number || *number < INT32_MIN || *number > INT32_MAX) return kCreateUserUnknownError;
    return static_cast<std::int32_t>(*number);
}

// Bypasses request(), so nothing reconnects or repeats: the result speaks of the stream as it is
// now. The wait for the reply follows the limit from setReceiveTimeout().
bool ServerConnection::ping() {
    if (!writeAll("TIME\n")) return false;
    const std::string reply = readLineWithTimeout();
    return reply != kSockEof && reply != kSockErr && reply != kSockTimeout;
}

bool ServerConnection::dump() {
    return writeAll("DUMP\n");
}

}  // namespace nimbora
