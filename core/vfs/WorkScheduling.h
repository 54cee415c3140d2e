// Background work that follows a change of a folder's tree, beside
// VirtualFilesystem::scheduleUuidSync: file-manager refreshes of local paths.
#pragma once

#include <filesystem>

namespace nimbora {

// Queues `path` for the workers that refresh the file-manager windows showing it
// (OSUpdateThread group). Waits while the queue is full; dropped once it is shut down.
void queueOSUpdate(const std::filesystem::path& path);

}  // namespace nimbora
