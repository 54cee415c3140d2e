// Change notices: entries of a mounted folder changed by something other than the drive itself
// (a merge of another computer's changes), told to the kit so that other programs see them.
#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>

#include "core/drive/DriveMap.h"
#include "core/drive/DriveMount.h"
#include "core/drive/WinCBFS.h"
#include "core/runtime/TextUtils.h"
#include "core/runtime/TimeUtils.h"
#include "platform/fskit/KitTypes.h"

namespace nimbora::drive {

namespace {
// The pause after each notice, so that notices reach the system one at a time.
constexpr auto kNoticePacing = std::chrono::milliseconds(50);
}  // namespace

void notifyDriveChange(const std::string& mountPoint, const std::string& path, std::uint32_t action) {
    DriveMap& map = DriveMap::instance();
    // Held for the whole notice, the pause included: the map's reference keeps the drive alive.
    std::lock_guard lock(map.lock());
    const std::shared_ptr<WinCBFS> drive = map.findForNotice(mountPoint);
    if (!drive) return;
    try {
        if (path == "/" || path == "\\") return;
        std::string kitPath = path;
        std::replace(kitPath.begin(), kitPath.end(), '/', '\\');
        drive->notifyDirectoryChange(utf8ToWide(kitPath), action, false);
        sleepFor(kNoticePacing);
    } catch (const std::exception&) {
        // The system's view stays as it was; nothing to report.
    }
}

void notifyDriveFileModified(const std::string& mountPoint, const std::string& path) {
    notifyDriveChange(mountPoint, path, fskit::kNotifyModified);
}

}  // namespace nimbora::drive
