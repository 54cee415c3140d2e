// What the drive reports of an entry's metadata: its Windows attribute word, and the tree's times
// (whole seconds since 1970 UTC) as the kit's file times.
#pragma once

#include <cstdint>

#include "core/vfs/VFSEntry.h"
#include "platform/fskit/KitTypes.h"

namespace nimbora {

// The attribute bits an entry may carry as they are: read-only, hidden, system, directory,
// archive, normal and not content indexed.
inline constexpr std::uint32_t kKeptAttributes = 0x20B7;

// The entry's attribute word, rebuilt from its type and name unless it carries Windows attributes
// that all lie in kKeptAttributes; the directory bit follows the type. Stored back in winflags.
// Throws fskit::ECBFSError(2) for a null entry.
std::uint32_t entryAttributes(const VFSEntryPtr& entry);

// (seconds + 11644473600) * 10000000.
fskit::FileTime unixSecondsToFileTime(std::int64_t seconds);
// Whole seconds since 1970 UTC, truncated toward zero.
std::int64_t fileTimeToUnixSeconds(fskit::FileTime time);

// Sets the entry's change time (ctime) to the current second: every change the drive makes to an
// entry's name, content, attributes or times calls it.
void stampChangeTime(VFSEntry& entry);

}  // namespace nimbora
