#include "core/vfs/LocalItems.h"

#include <sys/stat.h>

#include <mutex>
#include <utility>

#include "core/runtime/PathText.h"
#include "core/runtime/TimeUtils.h"
#include "core/runtime/WinLibrary.h"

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

void setEntryTimesFromFile(std::filesystem::path path, VFSEntryPtr entry, bool addServerOffset) {
    entry->permissions = kDefaultPermissions;
    struct stat status {};
    const bool readable = ::stat(path.c_str(), &status) == 0;
    const std::int64_t seconds = readable ? status.st_mtim.tv_sec : -1;
    entry->mtime = seconds;
    entry->ctime = seconds;
    std::int64_t millis = seconds * 1000;
    if (addServerOffset) millis += serverClockOffset.load();
    // The time is unsigned wherever it is kept: an unknown one (or one before 1970) is 0, older
    // than every version another computer can send.
    entry->nimboraTime = readable && millis > 0 ? static_cast<std::uint64_t>(millis) : 0;
}

}  // namespace nimbora
