/*
 * Builds the about box's texts from the core's version, the stored cache size and what QSysInfo
 * reports. The full block is joined from the other three public texts, so a change to one of them
 * also changes what the user copies. Nothing is kept here between calls.
 */
#include "gui/account/SystemInformation.h"

#include <QSysInfo>
#include <cmath>
#include <optional>

#include "gui/shell/BuildVersion.h"
#include "gui/shell/CacheSize.h"
#include "gui/shell/GuiSettings.h"
#include "gui/shell/NimboraConstants.h"

namespace nimbora {
namespace {

// 2^64: a cache of this many bytes or more has no 64-bit size.
constexpr double kBytesBeyond64Bits = 18446744073709551616.0;

std::optional<double> storedCacheSizeGiB() {
    const std::optional<double> gib =
        GuiSettings::readDouble(QString::fromLatin1(NimboraConstants::kCacheSize));
    // NaN is false in both comparisons, so isfinite() has to reject it; 0.5 fails the lower bound,
    // while exactly 1 passes.
    if (!gib || !std::isfinite(*gib) || *gib < 1.0 || *gib * kBytesPerGiB >= kBytesBeyond64Bits)
        return std::nullopt;
    return gib;
}

}  // namespace

QString aboutVersionText(CoreApi& core) {
    return QStringLiteral("NimboraUI:%1\n%2").arg(buildVersionString(), getCoreVersion(core));
}

QString cacheSizeLine() {
    const std::optional<double> gib = storedCacheSizeGiB();
    if (!gib) return QStringLiteral("Cache Size not specified yet.");
    // Format 'g' turns to an exponent when six digits are too few: 1234567 gives "1.23457e+06".
    return QStringLiteral("Cache Size: ") + QString::number(*gib, 'g', 6) + QStringLiteral(" GB.");
}

QString systemLine() {
    return QStringLiteral("%1; kernel %2 %3; CPU %4")
        .arg(QSysInfo::prettyProductName(), QSysInfo::kernelType(), QSysInfo::kernelVersion(),
             QSysInfo::currentCpuArchitecture());
}

QString systemInformation(CoreApi& core) {
    return aboutVersionText(core) + QStringLiteral("\n") + cacheSizeLine() +
           QStringLiteral("\n----------------") + QStringLiteral("\n\n") + systemLine();
}

}  // namespace nimbora
