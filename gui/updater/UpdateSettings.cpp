/*
 * Builds the updater's settings from constants of the build and the user's cache location.
 */
#include "gui/updater/UpdateSettings.h"

#include <QDir>
#include <QStandardPaths>

#include "gui/shell/NimboraConstants.h"
#include "gui/shell/ShellBuildSettings.h"

namespace nimbora {

QByteArray UpdateSettings::decodePublicKey(const QString& hex) {
    // The text is checked in full first because fromHex skips characters that are not hex digits;
    // 64 digits, two to a byte, give the 32 bytes of the key.
    if (hex.size() != 64) {
        return {};
    }
    for (const QChar c : hex) {
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F'))) {
            return {};
        }
    }
    return QByteArray::fromHex(hex.toLatin1());
}

UpdateSettings UpdateSettings::read() {
    UpdateSettings settings;
    settings.feedAddress = NimboraConstants::webAddress(NimboraConstants::kUpdateFeed);
    // A malformed build key ends up empty here, the same as no key.
    settings.publicKey = decodePublicKey(QString::fromLatin1(shell_settings::kUpdatePublicKey));
    settings.packageFolder = QDir(QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation))
                                 .filePath(QStringLiteral("nimbora/update"));
    return settings;
}

}  // namespace nimbora
