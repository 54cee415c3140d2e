// The drive's file handlers. For now the drive presents an empty folder: the root lists nothing,
// every other name is missing (2) and every change is refused (5).
#include "core/drive/WinCBFS.h"
#include "platform/fskit/ECBFSError.h"

namespace nimbora {
namespace {

// Answers the kit's file requests with fixed results, without reading the folder, its tree or a
// lock, so the handlers share no state and need no order of calls. Queries answer through their
// output parameters, while opens, reads and changes fail by throwing fskit::ECBFSError, whose code
// is the answer. No handler hands out a handle, so the two close handlers have nothing to release.
bool isRoot(const std::wstring& path) {
    return path == L"/" || path.empty();
}

// Marked noreturn as it always throws; the handlers that call it leave their output parameters
// unwritten.
[[noreturn]] void refuseChange() {
    throw fskit::ECBFSError(fskit::kErrorAccessDenied);
}

}  // namespace

void WinCBFS::CreateFileEvent(const std::wstring&, std::uint32_t, std::uint32_t, std::uint32_t,
                              fskit::KitHandle&) {
    refuseChange();
}

// Fails for the root as well, although GetFileInfoEvent reports the root as existing.
void WinCBFS::OpenFileEvent(const std::wstring&, std::uint32_t, std::uint32_t, fskit::KitHandle&) {
    throw fskit::ECBFSError(fskit::kErrorFileNotFound);
}

void WinCBFS::CloseFileEvent(fskit::KitFileObject&, fskit::KitHandle) {}

void WinCBFS::GetFileInfoEvent(const std::wstring& fileName, bool& fileExists, fskit::FileTime&,
                               fskit::FileTime&, fskit::FileTime&, std::uint64_t&, std::uint64_t&,
                               std::uint64_t&, std::uint32_t& fileAttributes, std::uint32_t&, std::uint32_t&,
                               fskit::FileTime&) {
    fileExists = isRoot(fileName);
    // Only the root gets attributes. Its times, sizes and id keep the values the kit passed in.
    if (fileExists) fileAttributes = fskit::kAttributeDirectory;
}

void WinCBFS::EnumerateDirectoryEvent(fskit::KitFileObject&, fskit::KitHandle&, const std::wstring*,
                                      std::uint32_t, bool, bool& fileFound, wchar_t*, std::uint32_t&,
                                      std::uint32_t&, std::uint32_t&, fskit::FileTime&, fskit::FileTime&,
                                      fskit::FileTime&, std::uint64_t&, std::uint64_t&, std::uint64_t&,
                                      std::uint32_t&) {
    // The first call already ends the listing, whatever the index, mask or restart flag, and the
    // enumeration handle stays as it came.
    fileFound = false;
}

void WinCBFS::CloseEnumerationEvent(fskit::KitFileObject&, fskit::KitHandle) {}

void WinCBFS::SetAllocationSizeEvent(fskit::KitFileObject&, fskit::KitHandle, std::uint64_t) {
    refuseChange();
}

void WinCBFS::SetEndOfFileEvent(fskit::KitFileObject&, fskit::KitHandle, std::uint64_t) {
    refuseChange();
}

void WinCBFS::SetFileAttributesEvent(fskit::KitFileObject&, fskit::KitHandle, const fskit::FileTime*,
                                     const fskit::FileTime*, const fskit::FileTime*, std::uint32_t) {
    refuseChange();
}

void WinCBFS::CanFileBeDeletedEvent(fskit::KitFileObject&, bool& canBeDeleted) {
    // Refused through the flag, not by an error; DeleteFileEvent throws if it is called all the
    // same.
    canBeDeleted = false;
}

void WinCBFS::DeleteFileEvent(fskit::KitFileObject&) {
    refuseChange();
}

void WinCBFS::RenameOrMoveFileEvent(fskit::KitFileObject&, const std::wstring&) {
    refuseChange();
}

void WinCBFS::ReadFileEvent(fskit::KitFileObject&, fskit::KitHandle, std::int64_t, void*, std::uint32_t,
                            std::uint32_t&) {
    throw fskit::ECBFSError(fskit::kErrorFileNotFound);
}

void WinCBFS::WriteFileEvent(fskit::KitFileObject&, fskit::KitHandle, std::int64_t, const void*,
                             std::uint32_t, std::uint32_t&) {
    refuseChange();
}

void WinCBFS::IsDirectoryEmptyEvent(const std::wstring&, bool& isEmpty) {
    // Holds for any name, even one that GetFileInfoEvent reports missing.
    isEmpty = true;
}

// Succeeds, since WriteFileEvent refuses every write and so leaves nothing to store.
void WinCBFS::FlushFileEvent(fskit::KitFileObject*) {}

}  // namespace nimbora
