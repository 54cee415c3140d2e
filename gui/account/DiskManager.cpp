/*
 * Asks the core once for the free space and keeps the byte count, which later calls only convert.
 */
#include "gui/account/DiskManager.h"

#include <optional>

#include "gui/bridge/CoreApi.h"
#include "gui/bridge/GuiLog.h"
#include "gui/shell/CacheSize.h"

namespace nimbora {

DiskManager::DiskManager(CoreApi& core) {
    const std::optional<quint64> freeBytes = core.getCacheFreeSpace();
    if (freeBytes) {
        freeBytesAvailable_ = *freeBytes;
    } else {
        logWarning(LogCategory::Gui)
            << "DiskManager: the free space of the cache's folder is unknown; none is assumed";
    }
}

double DiskManager::getFreeSpaceGB() const {
    // Divides as floating point to keep the fraction: 1610612736 bytes give 1.5.
    return static_cast<double>(freeBytesAvailable_) / kBytesPerGiB;
}

}  // namespace nimbora
