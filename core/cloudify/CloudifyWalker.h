// The folder walker of one cloudify job, run on a detached thread of its own: enters every entry
// below the start path into the folder's tree, queues each non-empty regular file for the upload
// workers, reports what it queued, and ends with a marker that travels through the workers to the
// job's done queue.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "core/cloudify/WorkItemCounter.h"
#include "core/transfer/VirtualizeFileDoneWorkQueue.h"

namespace nimbora {

class VirtualFilesystem;

// Kind of the walker's end-of-walk marker (VirtualizeFileData::kind).
inline constexpr std::int32_t kEndOfWalk = 6;

void cloudifyScanThread(std::filesystem::path startPath, std::shared_ptr<VirtualFilesystem> folder,
                        std::shared_ptr<DoneQueueRegistration> doneQueue,
                        std::shared_ptr<WorkItemCounterShutdownRegistration> counter,
                        std::int32_t folderType);

}  // namespace nimbora
