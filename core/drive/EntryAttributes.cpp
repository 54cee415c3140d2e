/*
 * Settles the attribute word reported for an entry and converts times between Unix seconds and the
 * kit's 100 ns ticks. The word is cached in the entry, so a rebuilt one is the input of the next
 * call.
 */
#include "core/drive/EntryAttributes.h"

#include <ctime>

#include "platform/fskit/ECBFSError.h"

namespace nimbora {
namespace {

constexpr std::uint32_t kHidden = 0x2;
constexpr std::uint32_t kDirectory = 0x10;
constexpr std::uint32_t kDirectoryAttributes = 0x2010;  // not content indexed, directory
constexpr std::uint32_t kFileAttributes = 0x20A0;       // not content indexed, normal, archive
constexpr std::uint32_t kHiddenAttributes = 0x2002;     // not content indexed, hidden

constexpr std::int64_t kEpochDifference = 11644473600;  // seconds from 1601-01-01 to 1970-01-01
constexpr std::int64_t kTicksPerSecond = 10000000;

}  // namespace

std::uint32_t entryAttributes(const VFSEntryPtr& entry) {
    if (!entry) throw fskit::ECBFSError(fskit::kErrorFileNotFound);
    std::uint32_t flags = entry->winflags;
    // One bit outside the mask discards the whole word: a file with 0x820 is rebuilt as 0x20A0,
    // while 0x21 stays.
    const bool kept = entry->platform != kUnixAttributes && flags != 0 && (flags & ~kKeptAttributes) == 0;
    if (!kept) {
        if (entry->type == kDirectoryEntry || entry->type == kLinkEntry) {
            // A link starts from the directory word too, but loses 0x10 below and ends as 0x2000.
            flags = kDirectoryAttributes;
        } else if (entry->type == kFileEntry) {
            flags = kFileAttributes;
        }
        // A file named ".x" gets 0x20A2.
        if (!entry->name.empty() && entry->name.front() == '.') flags |= kHiddenAttributes;
    }
    if (entry->type == kDirectoryEntry) {
        flags |= kDirectory;
    } else {
        flags &= ~kDirectory;
    }
    entry->winflags = flags;
    return flags;
}

fskit::FileTime unixSecondsToFileTime(std::int64_t seconds) {
    // Second 0 gives 116444736000000000 ticks.
    return fskit::FileTime{static_cast<std::uint64_t>((seconds + kEpochDifference) * kTicksPerSecond)};
}

std::int64_t fileTimeToUnixSeconds(fskit::FileTime time) {
    // Through microseconds, as the kit's clock resolves them; truncated toward zero.
    const std::int64_t micros = static_cast<std::int64_t>(time.ticks / 10) - kEpochDifference * 1000000;
    // Half a second before 1970 is -500000 microseconds and gives 0, not -1.
    return micros / 1000000;
}

void stampChangeTime(VFSEntry& entry) {
    entry.ctime = static_cast<std::int64_t>(std::time(nullptr));
}

}  // namespace nimbora
