// File information and the change of an open file's attributes and times.
#include "core/drive/WinCBFS.h"
#include "platform/fskit/ECBFSError.h"

namespace nimbora {

void WinCBFS::GetFileInfoEvent(const std::wstring& fileName, bool& fileExists, fskit::FileTime&,
                               fskit::FileTime&, fskit::FileTime&, std::uint64_t&, std::uint64_t&,
                               std::uint64_t&, std::uint32_t& fileAttributes, std::uint32_t&, std::uint32_t&,
                               fskit::FileTime&) {
    fileExists = fileName == L"/" || fileName.empty();
    if (fileExists) fileAttributes = fskit::kAttributeDirectory;
}

void WinCBFS::SetFileAttributesEvent(fskit::KitFileObject&, fskit::KitHandle, const fskit::FileTime*,
                                     const fskit::FileTime*, const fskit::FileTime*, std::uint32_t) {
    throw fskit::ECBFSError(fskit::kErrorAccessDenied);
}

}  // namespace nimbora
