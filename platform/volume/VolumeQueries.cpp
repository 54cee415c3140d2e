/*
 * Hands out the installed volume queries or, by default, a SystemVolumeQueries built when first
 * needed.
 */
#include "platform/volume/VolumeQueries.h"

#include <atomic>

#include "platform/volume/SystemVolumeQueries.h"

namespace nimbora::volume {
namespace {
std::atomic<const VolumeQueries*> replacedQueries{nullptr};
}  // namespace

const VolumeQueries& volumeQueries() {
    if (const VolumeQueries* queries = replacedQueries.load()) return *queries;
    static const SystemVolumeQueries system;
    return system;
}

void setVolumeQueries(const VolumeQueries* queries) noexcept {
    // Only the pointer is kept, so the object must outlive its use.
    replacedQueries.store(queries);
}

}  // namespace nimbora::volume
