// The steps of reading a local file for an upload that the whole-file and the small-file uploads
// share: the open that never blocks, the stamp that shows a change, and the name of an unchanged
// file in "ccache".
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "core/runtime/FileHelpers.h"

namespace nimbora {

class FileStat;

// What changes when an open file's content changes: its size and its modification and change
// times to the nanosecond (a rewrite at the same size within one second changes the times).
struct ContentStamp {
    std::uint64_t size = 0;
    std::int64_t mtimeSeconds = 0;
    std::int64_t mtimeNanoseconds = 0;
    std::int64_t ctimeSeconds = 0;
    std::int64_t ctimeNanoseconds = 0;

    bool operator==(const ContentStamp&) const = default;
};

// The open file's stamp; nullopt when it cannot be queried.
std::optional<ContentStamp> contentStamp(std::FILE* file);

// Opens a regular file for reading. The open never blocks: a FIFO or a device put in the file's
// place since the walk is opened without waiting for a writer, then refused (null).
FilePtr openRegularFile(const std::filesystem::path& path);

// "size:mtime:ctime:path" hashed: names an unchanged file in "ccache".
std::string uploadedFileIdentifier(const FileStat& file, const std::string& path);

}  // namespace nimbora
