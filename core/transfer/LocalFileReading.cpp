#include "core/transfer/LocalFileReading.h"

#include <sstream>

#include "core/runtime/FileStat.h"
#include "core/runtime/Hex.h"
#include "core/runtime/Sha256.h"
#include "platform/files/DescriptorFiles.h"
#include "platform/shell/FileDescriptor.h"

namespace nimbora {

std::optional<ContentStamp> contentStamp(std::FILE* file) {
    ItemStatus status;
    if (!statusOfDescriptor(::fileno(file), status)) return std::nullopt;
    return ContentStamp{status.size, status.modifiedSeconds, status.modifiedNanoseconds,
                        status.changedSeconds, status.changedNanoseconds};
}

FilePtr openRegularFile(const std::filesystem::path& path) {
    // Opened without waiting, so that a pipe's or a device's missing other end cannot hold it up;
    // only a regular file is read, and that as usual.
    FileDescriptor fd(openPath(path, OpenFor::kReading));
    ItemStatus status;
    if (fd.get() < 0 || !statusOfDescriptor(fd.get(), status) || status.kind != ItemKind::kFile ||
        !makeBlocking(fd.get())) {
        return nullptr;
    }
    FilePtr file(::fdopen(fd.get(), "rb"));
    if (file) fd.release();  // the stream closes it now
    return file;
}

std::string uploadedFileIdentifier(const FileStat& file, const std::string& path) {
    std::ostringstream text;
    text << static_cast<std::uint64_t>(file.size()) << ':' << file.mtime() << ':' << file.ctime() << ':'
         << path;
    return hexEncodeString(sha256Binary(text.str()));
}

}  // namespace nimbora
