// Decryption of server payloads (folder updates, manifests) sealed under the account's data key,
// or under the folder's own key text.
#pragma once

#include <string>
#include <string_view>

namespace nimbora {

// The payload decrypted (header form, key text hashed) under the account's data key
// (ConfigStore::getDataKey), else under `fallbackKeyText`; empty when both fail.
std::string decryptWithAccountKey(std::string_view fallbackKeyText, std::string_view payload);

// The same with the data key given; decryptWithAccountKey passes the configuration store's.
std::string decryptWithDataKey(std::string_view dataKey, std::string_view fallbackKeyText,
                               std::string_view payload);

}  // namespace nimbora
