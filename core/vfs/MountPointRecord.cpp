/*
 * Keeps, per folder uuid, the local path where that folder is mounted. The functions share no
 * state of their own: each asks ConfigStore for the account's record store at the time of the
 * call, so a read follows whatever store is current then. Reading turns every failure into "",
 * which lets callers test one value and fall back.
 */
#include "core/vfs/MountPointRecord.h"

#include <filesystem>
#include <map>
#include <optional>
#include <string_view>
#include <system_error>

#include "core/blockstore/UuidRecordStore.h"
#include "core/runtime/FilesystemInfo.h"
#include "core/runtime/Log.h"
#include "core/runtime/SafeSingleton.h"
#include "core/session/ConfigStore.h"
#include "core/vfs/EntryName.h"

namespace nimbora {
namespace {

constexpr std::string_view kMountPointRecordName = "mountpoints";

}  // namespace

std::string readMountPointRecord(const std::string& uuid) {
    if (uuid.empty()) return {};
    const std::optional<UuidRecordStore> records =
        SafeSingleton<ConfigStore>::instance()->accountRecordStore();
    if (!records) return {};
    std::string path = records->readElkRecord(uuid, kMountPointRecordName);
    // An absent record and an undecodable one both read as empty; the file's existence tells them
    // apart, and only for the log. The error_code overload makes a failed check count as absent
    // instead of throwing.
    if (path.empty()) {
        std::error_code error;
        if (std::filesystem::exists(records->recordPath(uuid, kMountPointRecordName), error)) {
            logError(LogCategory::Drive)
                << "Folder " << uuid << ": its mount-point record does not decode; it is ignored";
        }
        return {};
    }
    // A NUL would end the path early wherever it is passed on as a C string, naming a different
    // folder.
    if (!isWellFormedUtf8(path) || path.find('\0') != std::string::npos) {
        logError(LogCategory::Drive) << "Folder " << uuid << ": its mount-point record \""
                                     << escapedForLog(path) << "\" is no UTF-8 path; it is ignored";
        return {};
    }
    return path;
}

bool writeMountPointRecord(const std::string& uuid, const std::string& path) {
    const std::optional<UuidRecordStore> records =
        SafeSingleton<ConfigStore>::instance()->accountRecordStore();
    // A missing record store and a failed write end alike: one log line and false.
    if (records && records->writeElkRecord(uuid, path, kMountPointRecordName)) return true;
    logError(LogCategory::Drive) << "Folder " << uuid << ": its mount point \"" << escapedForLog(path)
                                 << "\" was not recorded";
    return false;
}

std::set<std::string> mountPointsRecordedForOthers(const std::string& uuid) {
    std::set<std::string> paths;
    for (const auto& [other, record] : SafeSingleton<ConfigStore>::instance()->getFilesystems()) {
        // A removed folder's local folder is free again.
        if (other == uuid || record.removed || record.state == FileSystemState_Removed) continue;
        // Folders without a usable record add nothing, so "" is never in the set.
        if (std::string path = readMountPointRecord(other); !path.empty()) paths.insert(std::move(path));
    }
    return paths;
}

}  // namespace nimbora
