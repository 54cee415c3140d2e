// What the configuration store needs of an open folder tree. The store's registry of open trees
// holds them through this interface; the folder tree (VirtualFilesystem) implements it.
#pragma once

#include <string>

namespace nimbora {

class OpenFilesystem {
  public:
    virtual ~OpenFilesystem() = default;

    // Where the folder is presented now (UTF-8 path); "" when nowhere. Takes no lock but the
    // tree's own small one, so the store may call it under its locks.
    virtual std::string mountPoint() const = 0;

    // Stops presenting the folder and takes it out of the store's open trees (see the tree).
    // Called with no tree lock and no store lock held: it may wait for the folder's threads.
    virtual bool unmount(bool force) = 0;
};

}  // namespace nimbora
