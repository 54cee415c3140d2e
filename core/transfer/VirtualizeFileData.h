// The work and progress item of the cloudify pipeline: a file to upload (made by the folder walker,
// taken by a VirtualizeFile worker, posted back with its status) or a progress event of an upload.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "core/runtime/GlobalShutdownListenerRegistration.h"

namespace nimbora {

class VFSEntry;
class VirtualFilesystem;
class VirtualizeFileDoneWorkQueue;
// The cloudify job's per-item pending mark; defined by the cloudify engine.
class WorkItemCounterRegistration;

struct VirtualizeFileData {
    // Kinds made here and by the walker; the cloudify job has further kinds of its own.
    static constexpr std::int32_t kFile = 1;
    static constexpr std::int32_t kBytesDone = 2;
    static constexpr std::int32_t kPaused = 3;
    static constexpr std::int32_t kResumed = 4;
    // Statuses of a file item, set by the upload worker.
    static constexpr std::int32_t kUploaded = 1;
    static constexpr std::int32_t kFailed = 2;
    static constexpr std::int32_t kCancelled = 3;

    VirtualizeFileData() = default;
    VirtualizeFileData(std::int32_t kindOfItem, std::uint64_t bytes) : kind(kindOfItem), byteCount(bytes) {}

    std::int32_t kind = 0;
    std::int32_t status = 0;
    std::shared_ptr<VFSEntry> entry;  // receives the file's content keypair
    // The job's done queue; emptied when the item is posted, so a queued item never holds its queue.
    std::shared_ptr<GlobalShutdownListenerRegistration<VirtualizeFileDoneWorkQueue>> doneQueue;
    std::shared_ptr<VirtualFilesystem> filesystem;  // passed on, not used here
    std::uint64_t byteCount = 0;                    // kind 2: plaintext bytes done
    std::string directory;                          // folder key in the tree; "/" at the top
    std::filesystem::path path;                     // the file's local path
    std::shared_ptr<WorkItemCounterRegistration> counterRegistration;  // counts the item as pending
};

}  // namespace nimbora
