// How much space the block cache may still take: the bytes free to this user on the file system of
// the cache's folder (CoreApi::getCacheFreeSpace, the same measure the tray controller sizes the
// cache with at start), measured once at construction. A DiskManager made later measures again.
//
// Threads: any; the object does not change after construction.
#pragma once

#include <QtGlobal>

namespace nimbora {

class CoreApi;

class DiskManager {
  public:
    // Measures through `core` (only during the constructor); free space that cannot be read
    // counts as none.
    explicit DiskManager(CoreApi& core);
    virtual ~DiskManager() = default;

    DiskManager(const DiskManager&) = default;
    DiskManager& operator=(const DiskManager&) = default;

    quint64 freeBytesAvailable() const { return freeBytesAvailable_; }
    // freeBytesAvailable() in GiB.
    double getFreeSpaceGB() const;

  private:
    quint64 freeBytesAvailable_ = 0;
};

}  // namespace nimbora
