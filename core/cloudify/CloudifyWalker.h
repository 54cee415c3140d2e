// The folder walker of one cloudify job, run on a detached thread of its own: enters every entry
// below the start path into the folder's tree, queues each non-empty regular file for the upload
// workers, reports what it queued, and ends with a marker that travels through the workers to the
// job's done queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "core/cloudify/WorkItemCounter.h"
#include "core/transfer/VirtualizeFileDoneWorkQueue.h"

namespace nimbora {

class VirtualFilesystem;

// Kind of the walker's end-of-walk marker (VirtualizeFileData::kind).
inline constexpr std::int32_t kEndOfWalk = 6;

// What a walk could not take in. Written before the walk clears its scanning mark, so the job
// reads it once the folder is no longer busy.
struct CloudifyWalkOutcome {
    // The start path could not be listed (missing, gone, refused): nothing was walked.
    std::atomic<bool> startUnreadable{false};
    // Entries left out with everything below them: names that cannot be stored, the contents of
    // each folder that could not be listed, and the rest of a walk that ended early.
    std::atomic<std::uint64_t> leftOut{0};
};

// `outcome` may be null.
void cloudifyScanThread(std::filesystem::path startPath, std::shared_ptr<VirtualFilesystem> folder,
                        std::shared_ptr<DoneQueueRegistration> doneQueue,
                        std::shared_ptr<WorkItemCounterShutdownRegistration> counter, std::int32_t folderType,
                        std::shared_ptr<CloudifyWalkOutcome> outcome = nullptr);

}  // namespace nimbora
