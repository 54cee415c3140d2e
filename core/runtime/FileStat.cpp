/*
 * Reads a file's status once, at construction, and answers the type tests and the fingerprint from
 * that copy. Later changes to the file show only in a new FileStat.
 */
#include "core/runtime/FileStat.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "core/runtime/PathText.h"

namespace nimbora {
namespace {

FileStatus queryStatus(const std::filesystem::path& path) {
    struct statx record {};
    // On failure the mode is 0, so both type tests are false.
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &record) != 0) return {};
    FileStatus status;
    status.mode = record.stx_mode;
    status.size = static_cast<std::int64_t>(record.stx_size);
    status.atime = record.stx_atime.tv_sec;
    status.mtime = record.stx_mtime.tv_sec;
    // Asking for the birth time does not ensure it; the returned mask says whether it was filled
    // in.
    status.ctime = (record.stx_mask & STATX_BTIME) != 0 ? record.stx_btime.tv_sec : record.stx_ctime.tv_sec;
    return status;
}

}  // namespace

// path_ is declared before status_ and so initialised first; the query must use it, since the
// parameter has been moved from.
FileStat::FileStat(std::filesystem::path path) : path_(std::move(path)), status_(queryStatus(path_)) {}

FileStat::FileStat(std::filesystem::path path, const FileStatus& status)
    : path_(std::move(path)), status_(status) {}

// The type field is compared whole: a block device or socket shares bits with a folder's type.
bool FileStat::isDirectory() const {
    return S_ISDIR(status_.mode);
}

bool FileStat::isRegularFile() const {
    return S_ISREG(status_.mode);
}

std::string FileStat::fingerprint() const {
    std::string text = std::to_string(status_.mode);
    for (const std::int64_t field : {status_.mtime, status_.atime, status_.ctime, status_.size}) {
        text += ':';
        text += std::to_string(field);
    }
    // Everything but a folder gets "f"; a path "x" that could not be queried gives
    // "0:0:0:0:0:f:x".
    text += isDirectory() ? ":d:" : ":f:";
    text += toNarrowString(path_.filename());
    return text;
}

}  // namespace nimbora
