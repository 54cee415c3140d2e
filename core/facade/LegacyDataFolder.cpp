// The move of the data folder older versions kept in the home folder (".nimbora") to the cache
// folder's place.
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "core/facade/CoreStart.h"
#include "core/runtime/CoreFolders.h"
#include "core/runtime/Log.h"
#include "platform/files/SystemError.h"

namespace nimbora {
namespace {

namespace fs = std::filesystem;

bool isDirectory(const fs::path& path) {
    std::error_code error;  // a status that cannot be read counts as no folder
    return fs::is_directory(fs::status(path, error));
}

// Across file systems: the tree is copied to a sibling of `target`, which is then renamed into
// place, so that `target` appears whole or not at all; the source goes last. A sibling left by an
// interrupted earlier move is removed first. False, with the source untouched, when the copy or
// the rename fails.
bool copyAcross(const fs::path& source, const fs::path& target) {
    fs::path partial = target;
    partial += ".moving";
    std::error_code error;
    fs::remove_all(partial, error);
    fs::copy(source, partial, fs::copy_options::recursive | fs::copy_options::copy_symlinks, error);
    if (!error && std::rename(partial.c_str(), target.c_str()) != 0) {
        error = std::error_code(errno, std::generic_category());
    }
    if (error) {
        logWarning(LogCategory::Session) << "The data folder " << source.string() << " was not copied to "
                                         << target.string() << ": " << error.message();
        std::error_code ignored;
        fs::remove_all(partial, ignored);
        return false;
    }
    fs::remove_all(source, error);
    if (error) {
        logWarning(LogCategory::Session) << "The old data folder " << source.string()
                                         << " was copied but not removed: " << error.message();
    }
    return true;
}

}  // namespace

void moveLegacyDataFolder() {
    const fs::path legacy = dotNimboraDir("");
    if (!isDirectory(legacy)) return;
    const fs::path target = cacheDataPath("");
    if (isDirectory(target)) return;
    if (std::rename(legacy.c_str(), target.c_str()) == 0) return;
    const int error = errno;
    if (error == EXDEV) {
        copyAcross(legacy, target);
        return;
    }
    logWarning(LogCategory::Session) << "The data folder " << legacy.string() << " was not moved to "
                                     << target.string() << ": " << systemErrorText(error);
}

}  // namespace nimbora
