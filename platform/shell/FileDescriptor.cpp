/*
 * Closes a held descriptor once: release and close set the number to -1, which the destructor
 * skips.
 */
#include "platform/shell/FileDescriptor.h"

#include <unistd.h>

namespace nimbora {

FileDescriptor::~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
}

int FileDescriptor::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void FileDescriptor::reset(int fd) {
    // Passing the descriptor already held keeps it open.
    if (fd_ >= 0 && fd_ != fd) ::close(fd_);
    fd_ = fd;
}

bool FileDescriptor::close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
}

}  // namespace nimbora
