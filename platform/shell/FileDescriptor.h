// An open file or socket descriptor, closed when its owner lets it go.
#pragma once

namespace nimbora {

class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor();
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return fd_; }
    // Closes now; false when the close reports an error.
    bool close();
    // Lets the descriptor go without closing it (now the caller's); -1 when none is held.
    int release();
    // Closes the descriptor held (errors ignored, as the destructor does) and holds `fd` instead.
    void reset(int fd);

  private:
    int fd_;  // -1 once closed
};

}  // namespace nimbora
