// What the tree takes from local files and folders: which paths the cloudify walker leaves out,
// and an entry's times from a local file.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "core/vfs/VFSEntry.h"

namespace nimbora {

// Local paths the cloudify walker leaves out. The cloudify engine installs the process's filter
// at start; until then no path matches.
class IgnoredPathFilter {
  public:
    virtual ~IgnoredPathFilter() = default;
    // True when `path` is to be left out. Never fails; called from any thread.
    virtual bool matches(const std::filesystem::path& path) const = 0;
};

// The installed filter, or one that matches nothing.
std::shared_ptr<const IgnoredPathFilter> ignoredPathFilter();
// Installs `filter` for the whole process; null restores the one that matches nothing.
void setIgnoredPathFilter(std::shared_ptr<const IgnoredPathFilter> filter);

// True when the cloudify walker leaves the local path (UTF-8) out: never for a shell library
// (WinLibrary.h), else when the ignored-path filter matches it.
bool shouldSkipPath(std::string_view path);

// Fills an entry's times from the local file at `path` (links followed): permissions 0755, then
// setEntryTimes with the file's last write second. When that cannot be read, mtime, ctime and
// nimboraTime are 0 and the result is false.
bool setEntryTimesFromFile(std::filesystem::path path, VFSEntryPtr entry, bool addServerOffset);
// mtime and ctime the file time `seconds` as the entry keeps it (EntryTimes.h: 0 before 1970),
// nimboraTime that time × 1000, plus the server-clock offset when `addServerOffset` is set (0 when
// the sum is not above 0).
void setEntryTimes(VFSEntry& entry, std::int64_t seconds, bool addServerOffset);

}  // namespace nimbora
