// What the kit knows of one file: the answer of "OnGetFileInfo" about it, or,
// for a file that lost its name, what the kit kept of it (InodeTable).
#pragma once

#include <cstdint>

#include "platform/fskit/KitTypes.h"

namespace nimbora::fskit {

struct FileInfo {
    bool exists = false;
    FileTime creationTime, lastAccessTime, lastWriteTime;
    std::uint64_t endOfFile = 0;
    std::uint64_t allocationSize = 0;
    std::uint64_t fileId = 0;
    std::uint32_t attributes = 0;
    std::uint32_t unixMode = 0;
    std::uint32_t linkCount = 0;
    FileTime changeTime;  // 0: the handler reports none

    bool directory() const { return (attributes & kAttributeDirectory) != 0; }
};

}  // namespace nimbora::fskit
