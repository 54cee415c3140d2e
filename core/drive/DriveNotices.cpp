// Change notices: entries of a mounted folder changed by something other than the drive itself
// (a merge of another computer's changes), told to the kit so that other programs see them.
// Queued at once; the queue's thread hands them to the kit one at a time, with a pause after each.
#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>

#include "core/drive/DriveMap.h"
#include "core/drive/DriveMount.h"
#include "core/drive/NoticeQueue.h"
#include "core/drive/WinCBFS.h"
#include "core/runtime/GlobalShutdownRegistry.h"
#include "core/runtime/TextUtils.h"
#include "platform/fskit/KitTypes.h"

namespace nimbora::drive {

namespace {
// The pause after each notice, so that notices reach the system one at a time.
constexpr auto kNoticePacing = std::chrono::milliseconds(50);

bool deliverDriveNotice(const DriveNotice& notice) {
    if (isShuttingDown()) return false;
    DriveMap& map = DriveMap::instance();
    // Held for the kit's call only, which queues the notice without waiting: the map's reference
    // keeps the drive alive meanwhile.
    std::lock_guard lock(map.lock());
    const std::shared_ptr<WinCBFS> drive = map.findForNotice(notice.mountPoint);
    if (!drive) return false;
    try {
        std::string kitPath = notice.path;
        std::replace(kitPath.begin(), kitPath.end(), '/', '\\');
        drive->notifyDirectoryChange(utf8ToWide(kitPath), notice.action, false);
        return true;
    } catch (const std::exception&) {
        // The system's view stays as it was; nothing to report.
        return false;
    }
}

NoticeQueue& noticeQueue() {
    // The map is made first, so that it outlives the queue's thread at the end of the process.
    DriveMap::instance();
    static NoticeQueue queue(deliverDriveNotice, kNoticePacing);
    return queue;
}

}  // namespace

void notifyDriveChange(const std::string& mountPoint, const std::string& path, std::uint32_t action) {
    if (path == "/" || path == "\\") return;
    noticeQueue().push({mountPoint, path, action});
}

void notifyDriveFileModified(const std::string& mountPoint, const std::string& path) {
    notifyDriveChange(mountPoint, path, fskit::kNotifyModified);
}

std::size_t pendingDriveNotices() {
    return noticeQueue().pending();
}

}  // namespace nimbora::drive
