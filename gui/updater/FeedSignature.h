// The update feed's detached signature: Ed25519 (64 raw bytes) over the feed's exact bytes.
#pragma once

#include <QByteArray>

namespace nimbora {

// Whether `signature` is the Ed25519 signature of `message` under the raw 32-byte `publicKey`.
bool verifyFeedSignature(const QByteArray& publicKey, const QByteArray& message, const QByteArray& signature);

}  // namespace nimbora
