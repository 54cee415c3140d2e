// What a folder's tree asks of the mirror that keeps a mirrored folder in step with its local
// folder. The mirror implements it; the tree holds it while the folder is mirrored.
#pragma once

#include <filesystem>
#include <string>

#include "core/vfs/VFSEntry.h"

namespace nimbora {

class FolderMirror {
  public:
    virtual ~FolderMirror() = default;

    // Stops the mirror and waits for its thread to end.
    virtual void stop() = 0;
    // Moves the mirrored local folder to `path` (UTF-8), the folder's new mount point.
    virtual void requestMove(const std::string& path) = 0;
    // The server deleted `entry` at `path`: removes its local copy (a directory with all its
    // content, a file alone). Called under the folder's tree lock. A directory's removal may wait
    // for the end of the merge that removed it: a write of the same uuid in that merge is the
    // directory moved.
    virtual void removeLocalCopy(const std::filesystem::path& path, const VFSEntryPtr& entry) = 0;
    // Another computer wrote `entry`: writes it into the local folder at `path` (a directory is
    // created, a file downloaded). Called under the folder's tree lock.
    virtual void writeRemoteChange(const VFSEntryPtr& entry, const std::filesystem::path& path) = 0;
    // An item of the tree was renamed here to make room for another computer's item of the same
    // name: its local copy moves from `from` to `to` (never over an item there). Called under the
    // folder's tree lock.
    virtual void moveLocalCopy(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
    // A merge of the server's entries into the folder ended (its last removal and write were
    // made). Called under the folder's tree lock.
    virtual void remoteMergeEnded() = 0;
};

}  // namespace nimbora
