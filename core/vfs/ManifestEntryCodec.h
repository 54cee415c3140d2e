// One entry of a folder's tree in the form a manifest gives it (Manifest.ManifestEntry), alone:
// for records that name one change, such as the folder's change journal.
#pragma once

#include <string>
#include <string_view>

#include "core/vfs/VFSEntry.h"

namespace nimbora {

// The entry's fields as a manifest writes them, without the entries below a directory.
std::string encodeManifestEntry(const VFSEntry& entry);

// The entry those bytes describe, as a manifest read files it (its block map not loaded); empty
// when they do not parse or name no valid entry name.
VFSEntryPtr decodeManifestEntry(std::string_view bytes);

}  // namespace nimbora
