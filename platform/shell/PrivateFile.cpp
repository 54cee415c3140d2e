/*
 * Opens the file once, then checks type, owner, rights and size before reading it through the same
 * descriptor. `text` stays untouched until these checks pass, and may hold part of the content
 * when a later read fails or exceeds the limit.
 */
#include "platform/shell/PrivateFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/shell/FileDescriptor.h"

namespace nimbora {
PrivateFileRead readPrivateFile(const std::filesystem::path& path, std::size_t maxBytes, std::string& text,
                                int& error) {
    error = 0;
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO, which the type
    // check then turns away.
    const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd.get() < 0) {
        error = errno;
        if (error == ENOENT) return PrivateFileRead::Missing;
        return error == ELOOP ? PrivateFileRead::NotRegular : PrivateFileRead::Failed;
    }
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) {
        error = errno;
        return PrivateFileRead::Failed;
    }
    if (!S_ISREG(status.st_mode)) return PrivateFileRead::NotRegular;
    if (status.st_uid != ::geteuid() || (status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        return PrivateFileRead::NotPrivate;
    }
    if (static_cast<std::size_t>(status.st_size) > maxBytes) return PrivateFileRead::TooLarge;
    text.clear();
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = errno;
            return PrivateFileRead::Failed;
        }
        if (n == 0) return PrivateFileRead::Read;
        text.append(buffer, static_cast<std::size_t>(n));
        // The file may grow after fstat, so the bytes actually read are counted too.
        if (text.size() > maxBytes) return PrivateFileRead::TooLarge;
    }
}

}  // namespace nimbora
