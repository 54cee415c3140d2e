// Writing, resizing, flushing and committing open files.
#include "core/drive/WinCBFS.h"
#include "platform/fskit/ECBFSError.h"

namespace nimbora {

void WinCBFS::SetAllocationSizeEvent(fskit::KitFileObject&, fskit::KitHandle, std::uint64_t) {
    throw fskit::ECBFSError(fskit::kErrorAccessDenied);
}

void WinCBFS::SetEndOfFileEvent(fskit::KitFileObject&, fskit::KitHandle, std::uint64_t) {
    throw fskit::ECBFSError(fskit::kErrorAccessDenied);
}

void WinCBFS::WriteFileEvent(fskit::KitFileObject&, fskit::KitHandle, std::int64_t, const void*,
                             std::uint32_t, std::uint32_t&) {
    throw fskit::ECBFSError(fskit::kErrorAccessDenied);
}

void WinCBFS::FlushFileEvent(fskit::KitFileObject*) {}

bool WinCBFS::commitFile(VFSEntryContext*, const VFSEntryPtr&) {
    return false;
}

}  // namespace nimbora
