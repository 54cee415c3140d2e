/*
 * Creates a folder record from its default member values plus the current time.
 */
#include "core/runtime/FilesystemInfo.h"

#include "core/runtime/TimeUtils.h"

namespace nimbora {

FilesystemInfo newFilesystemInfo() {
    FilesystemInfo record;
    record.nimboraTime = static_cast<std::uint64_t>(currentTimeMillis(true));
    return record;
}

}  // namespace nimbora
