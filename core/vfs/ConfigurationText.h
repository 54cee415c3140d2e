// The account configuration's text: the folder records as a Config message, one CloudifiedFolder
// per record in the order of the records (ascending bytes of the uuid), no other field set. It is
// what the store keeps as its current configuration, the local copy, the server's copy (encrypted)
// and the list-changed broadcast's payload.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "core/runtime/FilesystemInfo.h"

namespace NimboraDataStructures {
class CloudifiedFolder;
}

namespace nimbora {

// The writing conversion: uuid, owner, keypair (region 0), description, size, nimboraTime, origin
// and folder type as they are; the mount point of an Zededuvi folder (type 0) through
// encodePathMacros, of other types as it is; wasMounted = not removed (state 5) and (active or
// mounted); removed and folderState REMOVED for a removed record or one in state 4 or 5, else
// not removed and DISCONNECTED. cloudifyComplete is never set.
void toCloudifiedFolder(const FilesystemInfo& record, NimboraDataStructures::CloudifiedFolder& out);

// The reading conversion into a record of local fields empty: the same fields back, the mount
// point of type 0 through decodePathMacros, folder type 0 when absent, active = not removed, and
// a removed folder in state 5, any other in state 0.
FilesystemInfo fromCloudifiedFolder(const NimboraDataStructures::CloudifiedFolder& message);

// States 2 and 3: a folder being cloudified for a share link or as an Zededuvi folder, which the
// configuration does not carry.
bool isBeingCloudified(const FilesystemInfo& record);

// The configuration text of `records`; records in state 2 or 3 (being cloudified) are left out.
std::string serializeConfiguration(const std::map<std::string, FilesystemInfo>& records);

// A folder uuid as received is used only when it has the form of a uuid (8-4-4-4-12 hex digits):
// it names files and folders of this computer's stores.
bool isWellFormedUuid(std::string_view uuid);

}  // namespace nimbora
