// The folder's "mountpoints" record: the local path at which a folder is presented on this
// computer, kept in the account's record store under the folder's uuid. Written when the user
// moves a folder and when a mirrored folder's local folder is chosen; read at every mount, where
// it replaces the configured path.
#pragma once

#include <set>
#include <string>

namespace nimbora {

// The path recorded for the folder `uuid` (UTF-8); "" when there is none or it cannot be used (a
// record that does not decode or is no UTF-8 path is logged and ignored).
std::string readMountPointRecord(const std::string& uuid);

// Records `path` (UTF-8) for the folder `uuid`; false, logged, when it cannot be written.
bool writeMountPointRecord(const std::string& uuid, const std::string& path);

// The paths recorded for the account's folders other than `uuid`: local folders bound to another
// cloud folder.
std::set<std::string> mountPointsRecordedForOthers(const std::string& uuid);

}  // namespace nimbora
