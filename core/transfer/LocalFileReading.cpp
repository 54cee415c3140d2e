#include "core/transfer/LocalFileReading.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "core/runtime/FileStat.h"
#include "core/runtime/Hex.h"
#include "core/runtime/Sha256.h"

namespace nimbora {

std::optional<ContentStamp> contentStamp(std::FILE* file) {
    struct stat status {};
    if (::fstat(::fileno(file), &status) != 0) return std::nullopt;
    return ContentStamp{static_cast<std::uint64_t>(status.st_size), status.st_mtim.tv_sec,
                        status.st_mtim.tv_nsec, status.st_ctim.tv_sec, status.st_ctim.tv_nsec};
}

FilePtr openRegularFile(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat status {};
    const int flags = ::fcntl(fd, F_GETFL);
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || flags < 0 ||
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        ::close(fd);
        return nullptr;
    }
    FilePtr file(::fdopen(fd, "rb"));
    if (!file) ::close(fd);
    return file;
}

std::string uploadedFileIdentifier(const FileStat& file, const std::string& path) {
    std::ostringstream text;
    text << static_cast<std::uint64_t>(file.size()) << ':' << file.mtime() << ':' << file.ctime() << ':'
         << path;
    return hexEncodeString(sha256Binary(text.str()));
}

}  // namespace nimbora
