#include "gui/shell/CacheSize.h"

#include <QString>
#include <algorithm>
#include <cmath>
#include <optional>

#include "gui/bridge/CoreApi.h"
#include "gui/bridge/GuiLog.h"
#include "gui/shell/GuiSettings.h"
#include "gui/shell/NimboraConstants.h"

namespace nimbora {
namespace {

// 2^64: the first byte count that 64 bits do not hold.
constexpr double kTwoToThe64 = 18446744073709551616.0;

}  // namespace

double cacheSizeGiB(CoreApi& core) {
    const QString key = QString::fromLatin1(NimboraConstants::kCacheSize);
    if (const std::optional<double> stored = readStoredCacheSizeGiB()) return *stored;
    if (GuiSettings::contains(key)) {
        // A size of nothing would leave the core without a cache: measure as on a first start.
        logWarning(LogCategory::Gui)
            << "CacheSize: the stored cache size is no valid size; it is measured again";
    }
    const std::optional<quint64> freeBytes = core.getCacheFreeSpace();
    if (!freeBytes) {
        logWarning(LogCategory::Gui)
            << "CacheSize: the free space of the cache's folder is unknown; 1 GiB for this run";
        return 1.0;
    }
    const double gib = automaticCacheSizeGiB(*freeBytes);
    GuiSettings::writeDouble(key, gib);
    return gib;
}

std::optional<double> readStoredCacheSizeGiB() {
    const std::optional<double> stored =
        GuiSettings::readDouble(QString::fromLatin1(NimboraConstants::kCacheSize));
    if (!stored || !std::isfinite(*stored) || *stored < 1.0) return std::nullopt;
    if (*stored * kBytesPerGiB >= kTwoToThe64) return std::nullopt;
    return stored;
}

double automaticCacheSizeGiB(quint64 freeBytes) {
    return std::max(1.0, static_cast<double>(freeBytes) / kBytesPerGiB * 0.1);
}

quint64 cacheSizeBytes(double gib) {
    if (!std::isfinite(gib) || gib <= 0.0) return 0;
    const double bytes = gib * kBytesPerGiB;
    // Beyond what 64 bits hold the conversion would be undefined.
    if (bytes >= kTwoToThe64) return ~quint64{0};
    return static_cast<quint64>(bytes);
}

}  // namespace nimbora
