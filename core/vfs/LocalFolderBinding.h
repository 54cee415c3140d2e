// Which cloud folder a local folder was mirrored with, as told by the sync records kept for its
// items. A folder last mirrored before its "mountpoints" record was kept has nothing else to
// tell which local folder is its own.
#pragma once

#include <string>
#include <vector>

namespace nimbora {

enum class LocalFolderBinding {
    kUnknown,        // no item looked at has a record of any folder looked for
    kThisFolder,     // items have records of the folder asked about
    kAnotherFolder,  // items have records of another folder of the account, none of this one
};

// The bindings of local folders for the folder `uuid`, whose tree holds `treeNames` at its top.
// Reads the account's folders once: another folder counts when it is not removed and has no
// "mountpoints" record (one that has is bound to the path recorded, and its records elsewhere
// are stale).
class LocalFolderBindings {
  public:
    LocalFolderBindings(std::string uuid, std::vector<std::string> treeNames);

    // Looks at a few of `localFolder`'s own items and, for this folder, at the tree's names there.
    // A folder that is missing or cannot be read holds no item; an open folder's mount point is
    // not looked into.
    LocalFolderBinding of(const std::string& localFolder) const;

  private:
    std::string uuid_;
    std::vector<std::string> treeNames_;
    std::vector<std::string> others_;  // the other folders whose records count
};

}  // namespace nimbora
