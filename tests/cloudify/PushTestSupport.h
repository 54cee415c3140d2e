// Writing raw push lines to the account's subscribers through the local service's admin.
#pragma once

#include <openssl/evp.h>

#include <nlohmann/json.hpp>
#include <string>

#include "tests/support/service/LocalService.h"

namespace nimbora::test {

inline std::string base64Of(const std::string& bytes) {
    std::string text(4 * ((bytes.size() + 2) / 3), '\0');
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    text.resize(static_cast<std::size_t>(n));
    return text;
}

// Writes `bytes` (whole lines with their payloads) to every subscriber of `userUuid`, in turn with
// their other pushes.
inline void pushToSubscribers(const LocalService& service, const std::string& userUuid,
                              const std::string& bytes) {
    service.admin({{"cmd", "push"}, {"user", userUuid}, {"b64", base64Of(bytes)}});
}

}  // namespace nimbora::test
