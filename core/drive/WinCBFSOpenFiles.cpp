// Opening and closing files: create, open and close.
#include "core/drive/WinCBFS.h"
#include "platform/fskit/ECBFSError.h"

namespace nimbora {

void WinCBFS::CreateFileEvent(const std::wstring&, std::uint32_t, std::uint32_t, std::uint32_t,
                              fskit::KitHandle&) {
    throw fskit::ECBFSError(fskit::kErrorAccessDenied);
}

void WinCBFS::OpenFileEvent(const std::wstring&, std::uint32_t, std::uint32_t, fskit::KitHandle&) {
    throw fskit::ECBFSError(fskit::kErrorFileNotFound);
}

void WinCBFS::CloseFileEvent(fskit::KitFileObject&, fskit::KitHandle) {}

}  // namespace nimbora
