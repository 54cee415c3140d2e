#include "core/cloudify/OSUpdateThread.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>

#include "core/cloudify/SingleWorker.h"
#include "core/runtime/TimeUtils.h"
#include "platform/shell/ShellNotifications.h"

namespace nimbora {
namespace {

constexpr std::chrono::milliseconds kRefreshRest{2000};

// Adds the folder that shows `path` to `folders`: the path itself when it is an existing folder
// (anything but a regular file), its parent for a file or a path that is gone. A path whose status
// cannot be read is skipped.
void collectFolderOf(const std::filesystem::path& path, std::set<std::filesystem::path>& folders) {
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(path, error);
    if (!std::filesystem::status_known(status)) return;
    if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
        folders.insert(path);
    } else {
        folders.insert(path.parent_path());
    }
}

}  // namespace

OSUpdateThread::OSUpdateThread() : ThreadGroupThread("", 0) {}

void OSUpdateThread::run() {
    for (;;) {
        std::shared_ptr<std::filesystem::path> path;
        if (!pop(path, true)) return;
        std::set<std::filesystem::path> folders;
        if (path) collectFolderOf(*path, folders);
        while (queue()->size() > 0) {
            if (!pop(path, true)) break;
            if (path) collectFolderOf(*path, folders);
        }
        for (const std::filesystem::path& folder : folders)
            platform::shellNotifications()->refreshWindows(folder);
        sleepFor(kRefreshRest);
    }
}

namespace {

SingleWorker<OSUpdateThread>& theOSUpdateThread() {
    static auto* const worker = new SingleWorker<OSUpdateThread>();  // never destroyed: its thread uses it
    return *worker;
}

}  // namespace

bool startOSUpdateThread() {
    return theOSUpdateThread().start();
}

bool releaseEndedOSUpdateThread(std::chrono::steady_clock::time_point deadline) {
    return theOSUpdateThread().releaseEnded(deadline);
}

}  // namespace nimbora
