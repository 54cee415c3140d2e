// Deleting, renaming and moving files and directories.
#include "core/drive/WinCBFS.h"
#include "platform/fskit/ECBFSError.h"

namespace nimbora {

void WinCBFS::CanFileBeDeletedEvent(fskit::KitFileObject&, bool& canBeDeleted) {
    canBeDeleted = false;
}

void WinCBFS::DeleteFileEvent(fskit::KitFileObject&) {
    throw fskit::ECBFSError(fskit::kErrorAccessDenied);
}

void WinCBFS::RenameOrMoveFileEvent(fskit::KitFileObject&, const std::wstring&) {
    throw fskit::ECBFSError(fskit::kErrorAccessDenied);
}

}  // namespace nimbora
