// A challenge login computed by the test itself, for tests and benchmarks that need a session on
// the local service without the client's own login code. Users link libcrypt.
#pragma once

#include <crypt.h>

#include <memory>
#include <optional>
#include <string>

#include "core/runtime/BuildSettings.h"
#include "tests/support/service/LocalService.h"

namespace nimbora::test {

// bcrypt of `input` under the build's fixed setting; empty when libcrypt refuses.
inline std::string bcryptWithBuildSetting(const std::string& input) {
    auto data = std::make_unique<crypt_data>();
    const std::string setting(settings::kBcryptSetting);
    const char* hashed = crypt_rn(input.c_str(), setting.c_str(), data.get(), sizeof *data);
    return hashed != nullptr && hashed[0] != '*' ? hashed : "";
}

// Runs "CHALLENGE-REQUEST:" and "CHALLENGE-RESPONSE:" as `account` on `connection` (anything
// with sendCommand and readExact, e.g. a ServerConnection) and reads the bytes that follow the
// session id. The session id, or nullopt when any step fails.
template <class Connection>
std::optional<std::string> challengeLogin(Connection& connection, const SeededAccount& account) {
    const std::string challenge = connection.sendCommand("CHALLENGE-REQUEST:" + account.uuid);
    if (challenge.rfind("CHALLENGE:", 0) != 0) return std::nullopt;
    const std::string response = bcryptWithBuildSetting(account.verifier + challenge.substr(10));
    const std::string reply = connection.sendCommand("CHALLENGE-RESPONSE:" + account.uuid + ":" + response);
    // "SESSION-ID:<id>:<k>", then k bytes.
    const std::string prefix = "SESSION-ID:";
    const auto colon = reply.find(':', prefix.size());
    if (reply.rfind(prefix, 0) != 0 || colon == std::string::npos) return std::nullopt;
    const std::string count = reply.substr(colon + 1);
    if (count.empty() || count.size() > 6 || count.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    std::string dropped(std::stoul(count), '\0');
    if (!dropped.empty() &&
        connection.readExact(dropped.size(), dropped.data()) != static_cast<int>(dropped.size())) {
        return std::nullopt;
    }
    return reply.substr(prefix.size(), colon - prefix.size());
}

}  // namespace nimbora::test
