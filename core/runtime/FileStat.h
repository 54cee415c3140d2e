// A local file's path with its status record, and the fingerprint text that identifies an
// unchanged file in the record of an uploaded file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace nimbora {

// The status fields the core reads. Times are seconds since 1970-01-01 UTC; `ctime` is the
// creation time where the file system records one (statx birth time), else the status-change time.
struct FileStatus {
    std::uint32_t mode = 0;  // file type and permission bits
    std::int64_t size = 0;
    std::int64_t atime = 0;
    std::int64_t mtime = 0;
    std::int64_t ctime = 0;
};

class FileStat {
  public:
    // Queries `path`, following symbolic links. A path that cannot be queried gets a zero record.
    explicit FileStat(std::filesystem::path path);
    // A record made from known status fields.
    FileStat(std::filesystem::path path, const FileStatus& status);

    const std::filesystem::path& path() const { return path_; }
    const FileStatus& status() const { return status_; }
    std::uint32_t mode() const { return status_.mode; }
    bool isDirectory() const;
    bool isRegularFile() const;
    std::int64_t size() const { return status_.size; }
    std::int64_t atime() const { return status_.atime; }
    std::int64_t mtime() const { return status_.mtime; }
    std::int64_t ctime() const { return status_.ctime; }

    // "mode:mtime:atime:ctime:size:d|f:name", the name being the path's last component as UTF-8,
    // e.g. "33206:1350000000:1350000100:1349000000:1234:f:notes.txt".
    std::string fingerprint() const;

  private:
    std::filesystem::path path_;
    FileStatus status_;
};

}  // namespace nimbora
