#include "core/vfs/MountPointChoice.h"

#include <exception>
#include <filesystem>
#include <system_error>

#include "core/runtime/Log.h"
#include "core/runtime/PathText.h"
#include "core/runtime/SafeSingleton.h"
#include "core/session/ConfigStore.h"
#include "core/vfs/EntryName.h"

namespace nimbora {

std::recursive_mutex& mountPointLock() {
    static auto* const lock = new std::recursive_mutex();  // never destroyed: mounts may run at exit
    return *lock;
}

MountPointTest testMountPoint(const std::string& candidate, bool mayCreate) {
    try {
        const std::filesystem::path path = toWidePath(candidate);
        if (candidate.empty() || candidate.front() == ':' || !path.is_absolute())
            return MountPointTest::kUnusable;
        if (SafeSingleton<ConfigStore>::instance()->isPathMounted(candidate)) return MountPointTest::kFailed;
        std::error_code error;
        if (std::filesystem::is_directory(path, error)) return MountPointTest::kTaken;
        if (!mayCreate) {
            // Anything in the way (a file, a dangling link) is no missing folder.
            if (!std::filesystem::exists(std::filesystem::symlink_status(path, error))) {
                return MountPointTest::kMissingRoot;
            }
            return MountPointTest::kFailed;
        }
        std::filesystem::create_directories(path, error);
        if (!error) return MountPointTest::kTaken;
        logError() << "The mount point \"" << escapedForLog(candidate)
                   << "\" cannot be created: " << error.message();
    } catch (const std::exception& error) {
        logError() << "The mount point \"" << escapedForLog(candidate)
                   << "\" cannot be used: " << error.what();
    }
    return MountPointTest::kFailed;
}

}  // namespace nimbora
