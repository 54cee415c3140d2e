// Where the self-updater looks and what it trusts: the feed's address, the public key its signature
// must verify under and the private folder of the package. read() gives the build's values; the
// tests make their own (the local service's address, a key of their own, a temporary folder).
#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>

namespace nimbora {

struct UpdateSettings {
    // The update feed; its signature lies at the same address with ".sig" appended.
    QUrl feedAddress;
    // The raw 32-byte Ed25519 public key; empty: no update check at all.
    QByteArray publicKey;
    // The folder of the downloaded package (0700, the user's own).
    QString packageFolder;

    // The feed address of the distribution host (NIMBORA_DIST_HOST), the build's public key
    // (NIMBORA_UPDATE_PUBLIC_KEY) and "<cache folder>/nimbora/update".
    static UpdateSettings read();
    // The raw key of a text of 64 hex digits; empty for any other text.
    static QByteArray decodePublicKey(const QString& hex);
};

}  // namespace nimbora
