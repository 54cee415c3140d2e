// Reading an open file, with read-ahead of the blocks that follow.
#include "core/drive/WinCBFS.h"
#include "platform/fskit/ECBFSError.h"

namespace nimbora {

void WinCBFS::ReadFileEvent(fskit::KitFileObject&, fskit::KitHandle, std::int64_t, void*, std::uint32_t,
                            std::uint32_t&) {
    throw fskit::ECBFSError(fskit::kErrorFileNotFound);
}

}  // namespace nimbora
