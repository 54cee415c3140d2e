// Directory listings and the emptiness query.
#include "core/drive/WinCBFS.h"
#include "platform/fskit/ECBFSError.h"

namespace nimbora {

void WinCBFS::EnumerateDirectoryEvent(fskit::KitFileObject&, fskit::KitHandle&, const std::wstring*,
                                      std::uint32_t, bool, bool& fileFound, wchar_t*, std::uint32_t&,
                                      std::uint32_t&, std::uint32_t&, fskit::FileTime&, fskit::FileTime&,
                                      fskit::FileTime&, std::uint64_t&, std::uint64_t&, std::uint64_t&,
                                      std::uint32_t&) {
    fileFound = false;
}

void WinCBFS::CloseEnumerationEvent(fskit::KitFileObject&, fskit::KitHandle) {}

void WinCBFS::IsDirectoryEmptyEvent(const std::wstring&, bool& isEmpty) {
    isEmpty = true;
}

}  // namespace nimbora
