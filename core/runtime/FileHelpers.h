// Small path and file helpers the core uses instead of calling the platform directly.
#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/shell/FileDescriptor.h"

namespace nimbora {

// Joins `b` onto `a` as a plain append: a "/" goes between them unless `a` is empty, `a` ends with
// "/" or `b` begins with "/". An empty `b` leaves `a` unchanged, and an absolute `b` is appended
// too ("/a" joined with "/b" is "/a/b"), unlike std::filesystem::path::operator/.
std::filesystem::path joinPath(const std::filesystem::path& a, const std::filesystem::path& b);

// A path holding `text` (UTF-32) as it stands, encoded as UTF-8.
std::filesystem::path makeWidePath(std::wstring_view text);

// Writes all of `data` to `fd`, retrying short writes and interruptions; false (errno set) on
// failure.
bool writeAll(int fd, std::string_view data);

struct FileCloser {
    void operator()(std::FILE* file) const;
};
// An open C stream, closed when the owner lets it go.
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Opens `path` with a C mode such as "rb", "wb" or "wb+"; null on failure, errno set by the C library.
FilePtr openFile(const std::filesystem::path& path, const char* mode);

// Removes a file or an empty folder: true when removed, false when nothing was there.
// Any other failure throws std::filesystem::filesystem_error.
bool removePath(const std::filesystem::path& path);

// Moves `from` onto `to`, replacing a file at `to`. Throws std::filesystem::filesystem_error on failure.
void renamePath(const std::filesystem::path& from, const std::filesystem::path& to);

// Replaces `path` with `data` so that a crash leaves the old or the new content, never a mix:
// writes a temporary file in the same folder, flushes and fsyncs it, renames it over `path`
// and fsyncs the folder. The temporary is removed on failure. Returns false (errno kept) on failure.
bool writeFileAtomically(const std::filesystem::path& path, std::string_view data);

}  // namespace nimbora
