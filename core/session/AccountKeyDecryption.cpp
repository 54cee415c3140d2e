/*
 * Tries two key texts in turn on one payload and passes the first non-empty plaintext on;
 * emptiness is the only failure signal.
 */
#include "core/session/AccountKeyDecryption.h"

#include "core/blockstore/RecordEncryption.h"
#include "core/runtime/SafeSingleton.h"
#include "core/session/ConfigStore.h"

namespace nimbora {

std::string decryptWithAccountKey(std::string_view fallbackKeyText, std::string_view payload) {
    return decryptWithDataKey(SafeSingleton<ConfigStore>::instance()->getDataKey(), fallbackKeyText, payload);
}

std::string decryptWithDataKey(std::string_view dataKey, std::string_view fallbackKeyText,
                               std::string_view payload) {
    std::string plain = decryptString(dataKey, payload);
    // An empty plaintext counts as a failure too, so it costs a second attempt under the fallback
    // key.
    if (plain.empty()) plain = decryptString(fallbackKeyText, payload);
    return plain;
}

}  // namespace nimbora
