/*
 * Gives the OSUpdateThread queue its own shared copy, so the caller's path may go away.
 */
#include "core/vfs/WorkScheduling.h"

#include <memory>

#include "core/runtime/CoreThreadGroups.h"

namespace nimbora {

void queueOSUpdate(const std::filesystem::path& path) {
    OSUpdateThread_ThreadGroup::queue()->push(std::make_shared<std::filesystem::path>(path));
}

}  // namespace nimbora
