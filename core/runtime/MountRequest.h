// Mount requests: each folder is mounted on a detached thread of its own.
#pragma once

#include <cstdint>
#include <string>

namespace nimbora {

// What the mount command hands to the mount thread. Owned by that thread once it has started.
struct MountParms {
    std::string manifestBlockId;  // the folder's manifest block, 64 lowercase hex digits
    std::string manifestKey;      // its key, 64 lowercase hex digits
    std::string mountPoint;       // as the folder's record holds it
    std::string description;      // display name
    std::string uuid;
    std::int32_t folderType = 0;  // FolderTypes value, passed through unchanged
};

// The body of a mount thread: sets the folder up and mounts it, returning only when the mount ends
// (for a drive: when it is unmounted or the core shuts down). It reads the record during the call
// and neither keeps nor frees it. The thread around it owns the record and frees it afterwards,
// counts itself as a running worker for the whole call, and drops a standard exception the body
// raises, so the body need do none of these. The virtual drive installs its body before the core
// accepts mount commands; while none is installed a request mounts nothing.
using MountThreadMain = void (*)(const MountParms& parms);
void setMountThreadMain(MountThreadMain body) noexcept;

// Packs the arguments into a MountParms and starts a detached thread that runs the body with it.
// When the system refuses the thread the request is dropped: the record is released, the
// running-worker count is unchanged and the answer is false. Failing to allocate the record throws
// std::bad_alloc.
bool startMountThread(std::string description, std::string mountPoint, std::string manifestBlockId,
                      std::string manifestKey, std::string uuid, std::int32_t folderType);

}  // namespace nimbora
