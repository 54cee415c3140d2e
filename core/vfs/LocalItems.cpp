/*
 * Answers whether a local path is left out, and turns a local file's write time into an entry's
 * times. The path check asks one process-wide filter, swapped and read under a mutex, with a
 * stand-by that matches nothing. The times pass through the range rules of EntryTimes.h, so local
 * and received entries compare alike.
 */
#include "core/vfs/LocalItems.h"

#include <sys/stat.h>

#include <mutex>
#include <utility>

#include "core/runtime/PathText.h"
#include "core/runtime/TimeUtils.h"
#include "core/runtime/WinLibrary.h"
#include "core/vfs/EntryTimes.h"

namespace nimbora {
namespace {

class MatchNothing final : public IgnoredPathFilter {
  public:
    bool matches(const std::filesystem::path& /*path*/) const override { return false; }
};

std::mutex filterMutex;
std::shared_ptr<const IgnoredPathFilter>& installedFilter() {  // guarded by filterMutex
    static std::shared_ptr<const IgnoredPathFilter> filter;
    return filter;
}

}  // namespace

std::shared_ptr<const IgnoredPathFilter> ignoredPathFilter() {
    static const auto nothing = std::make_shared<const MatchNothing>();
    std::lock_guard lock(filterMutex);
    // The caller gets shared ownership, so a filter replaced meanwhile lives on until its last
    // user is done, and matching runs outside the lock.
    return installedFilter() ? installedFilter() : nothing;
}

void setIgnoredPathFilter(std::shared_ptr<const IgnoredPathFilter> filter) {
    std::lock_guard lock(filterMutex);
    installedFilter() = std::move(filter);
}

bool shouldSkipPath(std::string_view path) {
    const std::filesystem::path local = toWidePath(path);
    if (WinLibrary(local, false).isLibrary()) return false;
    return ignoredPathFilter()->matches(local);
}

bool setEntryTimesFromFile(std::filesystem::path path, VFSEntryPtr entry, bool addServerOffset) {
    entry->permissions = kDefaultPermissions;
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0) {
        setEntryTimes(*entry, status.st_mtim.tv_sec, addServerOffset);
        return true;
    }
    // No time known: 0, and a nimboraTime of 0, older than every version from elsewhere.
    entry->mtime = entry->ctime = 0;
    entry->nimboraTime = 0;
    return false;
}

void setEntryTimes(VFSEntry& entry, std::int64_t seconds, bool addServerOffset) {
    // A time before 1970 is 0, and reads back as 0 wherever the entry goes.
    entry.mtime = entrySeconds(seconds);
    entry.ctime = entry.mtime;
    // The file time goes in as it came, since fileChangeTime brings it into range itself. 100
    // seconds with an offset of -250 give 99750; 0 seconds with that offset give 0.
    entry.nimboraTime = fileChangeTime(seconds, addServerOffset ? serverClockOffset.load() : 0);
}

}  // namespace nimbora
