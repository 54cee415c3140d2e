// The challenge login and the two account commands around it: the e-mail-to-uuid lookup before
// the login and the fetch of the wrapped data key after it.
#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/runtime/BuildSettings.h"
#include "core/runtime/SafeSingleton.h"
#include "core/session/AccountSecrets.h"
#include "core/session/ConfigStore.h"
#include "core/session/ReplyFields.h"
#include "core/session/ServerConnection.h"
#include "core/session/SessionState.h"

namespace nimbora {
namespace {

constexpr std::int32_t kLoggedIn = 0;
constexpr std::int32_t kRefused = 1;
constexpr std::int32_t kWrongForm = 3;
constexpr std::int32_t kTrailerUnread = 5;

// Reads and drops `count` bytes in chunks, so that no announced length makes us allocate it.
bool skipBytes(ServerConnection& connection, std::int64_t count) {
    std::array<char, 4096> buffer;
    while (count > 0) {
        const auto chunk = static_cast<std::size_t>(std::min<std::int64_t>(count, buffer.size()));
        if (connection.readExact(chunk, buffer.data()) != static_cast<std::int32_t>(chunk)) return false;
        count -= static_cast<std::int64_t>(chunk);
    }
    return true;
}

}  // namespace

std::int32_t ServerConnection::login() {
    std::lock_guard lock(loginMutex());
    ConfigStore& store = *SafeSingleton<ConfigStore>::instance();
    const std::string userUuid = store.getUserUuid();
    const std::string socialToken = store.getSocialToken();
    // Nothing to log in as: no request is sent.
    if (userUuid.empty()) return kRefused;

    const std::string challenge = sendCommand("CHALLENGE-REQUEST:" + userUuid);
    if (challenge.empty() || challenge == "ERROR" || challenge == kNetworkError) return kRefused;
    const auto challengeFields = splitReply(challenge);
    if (challengeFields.size() < 2 || challengeFields[0] != "CHALLENGE") return kWrongForm;

    // bcrypt reads 72 bytes: the 64-digit secret and the first 8 characters of the nonce.
    const std::string response =
        bcryptWithFixedSalt(store.getChallengeSecret() + std::string(challengeFields[1]));
    std::string line = (socialToken.empty() ? "CHALLENGE-RESPONSE:" : "CHALLENGE-RESPONSE-SOCIAL:") +
                       userUuid + ":" + response;
    if (!socialToken.empty()) line += ":" + socialToken;
    const std::string reply = sendCommand(line);
    if (reply == "ERROR" || reply == kNetworkError) return kRefused;
    const auto fields = splitReply(reply);
    if (fields.size() < 3 || fields[0] != "SESSION-ID") return kWrongForm;

    // The id is kept even when the rest of the reply turns out wrong.
    setSessionId(std::string(fields[1]));
    // "SESSION-ID:<id>:<n>" is followed by n bytes that we do not use.
    const std::optional<std::int64_t> trailer = parseDecimal(fields[2]);
    if (!trailer || *trailer < 1) return kWrongForm;
    // More than any payload may hold: the reply is broken, and reading on would hold the line.
    if (static_cast<std::uint64_t>(*trailer) > settings::kMaxDataPayload) {
        lastError_ = "broken SESSION-ID reply";
        close();
        return kWrongForm;
    }
    return skipBytes(*this, *trailer) ? kLoggedIn : kTrailerUnread;
}

bool ServerConnection::getUserUuid(std::string_view email, std::string& uuid) {
    const std::string line = "GET-USER-UUID:" + std::to_string(email.size()) + "\n";
    const std::string reply = request(line, email);
    const auto fields = splitReply(reply);
    if (fields.size() < 2 || fields[0] != "USER-UUID") return false;
    uuid = fields[1];
    return true;
}

bool ServerConnection::getEncryptionKey(std::string_view passwordHash, std::string_view userUuid,
                                        std::string& dataKey, bool hashKey) {
    const std::string reply = sendCommand("ENC-KEY-GET:" + std::string(userUuid));
    if (reply == "UNAUTHORIZED") return false;
    const auto fields = splitReply(reply);
    if (fields.size() < 2 || fields[0] != "ENC-KEY") return false;
    std::optional<std::string> key = unwrapDataKey(fields[1], passwordHash, hashKey);
    if (!key) return false;
    dataKey = std::move(*key);
    return true;
}

}  // namespace nimbora
