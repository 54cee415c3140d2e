// The merge of a received account configuration into the folder records. It only decides: what
// must follow outside the store's locks (closing the trees of folders removed elsewhere, telling
// the GUI of moved mount points) is handed back for the caller to do once it released them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/FilesystemInfo.h"

namespace nimbora {

struct ConfigMergeResult {
    // False when the text did not parse as a configuration: nothing changed.
    bool parsed = false;
    // The number of records added or replaced; 1 when nothing was and this computer's records are
    // newer, or some of them (not being cloudified) are missing from the configuration.
    int changed = 0;
    // The configuration listed the template folder: a change to upload and broadcast.
    bool templateConverted = false;
    // How many folders were left out for a malformed uuid.
    int refused = 0;
    // Records replaced by a removed one: their open trees are to be closed.
    std::vector<std::string> removedUuids;
    // Records replaced by one with another mount point (the new records).
    std::vector<FilesystemInfo> movedRecords;
};

// Merges the configuration `text` into `records` (the caller holds the store's filesystemsMutex).
// Per listed folder, in the message's order: a folder of a malformed uuid is left out; the
// template folder becomes this account's folder templateFolderUuid(userUuid) with the template's
// manifest keypair; a new uuid is inserted; a known one is replaced only by a strictly newer
// nimboraTime, and then keeps the fields this computer keeps for itself (mounted path, local path,
// file count) and its state, unless it is removed now (state 5) or was removed here and is not
// any more (state 0). A list without folders changes nothing and gives 0.
ConfigMergeResult mergeConfiguration(std::map<std::string, FilesystemInfo>& records, std::string_view text,
                                     std::string_view userUuid);

// The uuid the template folder takes in the account `userUuid`: a name-based uuid (version 8,
// SHA-256 of the template's uuid bytes and the user uuid), the same on every computer, so every
// merge that lists the template finds one record.
std::string templateFolderUuid(std::string_view userUuid);

}  // namespace nimbora
