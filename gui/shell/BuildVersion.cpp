/*
 * Formats the program's version from compile-time constants and asks the core for its own.
 */
#include "gui/shell/BuildVersion.h"

#include "gui/bridge/CoreApi.h"
#include "gui/shell/ShellBuildSettings.h"

namespace nimbora {

QString buildVersionString() {
    // Each arg call fills the lowest-numbered marker left, so the order of calls matters.
    return QStringLiteral("%1.%2.%3.%4 (%5 %6)")
        .arg(shell_settings::kVersionMajor)
        .arg(shell_settings::kVersionMinor)
        .arg(shell_settings::kVersionPatch)
        .arg(shell_settings::kVersionBuild)
        .arg(QString::fromLatin1(__DATE__), QString::fromLatin1(__TIME__));
}

QString getCoreVersion(CoreApi& core) {
    return core.coreVersion();
}

}  // namespace nimbora
