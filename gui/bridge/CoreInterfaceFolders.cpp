// CoreInterface: the folder and file calls (mounts, cloudify requests, shares, commands, search,
// the block cache).
#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/cloudify/CloudifyJob.h"
#include "core/facade/CloudifyRequests.h"
#include "core/facade/CoreCommands.h"
#include "core/facade/CoreEntry.h"
#include "core/facade/NimboraCoreUIInterface.h"
#include "core/runtime/Log.h"
#include "core/runtime/SafeSingleton.h"
#include "core/session/ConfigStore.h"
#include "core/session/FolderRecords.h"
#include "core/vfs/MountPointRecord.h"
#include "gui/bridge/CoreInterface.h"
#include "gui/bridge/TextHelpers.h"

namespace nimbora {
namespace {

// How long a move of a mount point waits for the old mount's thread to end after its unmount.
constexpr std::chrono::seconds kMountThreadEndWait{5};
// The code of a cloudify request beyond the known ones, and of an unknown command.
constexpr int kCloudifyUnknownResult = 99;
static_assert(CoreInterface::kCloudifyFilesFailed == kCloudifyFilesFailed);

// The code the GUI is given for the core's `result`.
int cloudifyResultForGui(int result) {
    const bool known = (result >= 0 && result <= 6) || result == kCloudifyFilesFailed;
    return known ? result : kCloudifyUnknownResult;
}

}  // namespace

bool CoreInterface::mount(const QString& uuid) {
    if (core_.load() == nullptr) return false;
    logInfo() << "CoreInterface::mount " << uuid.toStdString();
    // The mount's outcome arrives later as core messages.
    coreMount(uuid.toStdString());
    return true;
}

bool CoreInterface::unmount(const QString& uuid, bool forced) {
    NimboraCoreUIInterface* const core = core_.load();
    if (core == nullptr) return true;
    logInfo() << "CoreInterface::unmount " << uuid.toStdString();
    return core->unmount(uuid.toStdString(), forced);
}

void CoreInterface::changeMountPoint(const QString& uuid, const QString& path) {
    NimboraCoreUIInterface* const core = core_.load();
    if (core == nullptr) return;
    const std::string folder = uuid.toStdString();
    const std::string mountPoint = path.toStdString();

    const MountedFilesystemMap folders = buildMountedFilesystemMap();
    const auto found = folders.find(folder);
    const bool mounted = found != folders.end() && found->second.state == FileSystemState_Mounted;
    bool remount = mounted;
    if (mounted) {
        if (!core->unmount(folder, false)) {
            logWarning() << "CoreInterface::changeMountPoint " << folder
                         << ": the folder refused to unmount; it stays mounted where it is";
            remount = false;
        } else if (!waitForMountThreadEnd(folder, kMountThreadEndWait)) {
            // A mount of the folder still runs: a new one would not start.
            logWarning() << "CoreInterface::changeMountPoint " << folder
                         << ": the old mount has not ended; the folder is not mounted again";
            remount = false;
        }
    }

    if (!writeMountPointRecord(folder, mountPoint)) {
        logError() << "CoreInterface::changeMountPoint " << folder
                   << ": the new mount point was not recorded";
    }
    if (remount) coreMount(folder);
}

CoreInterface::MountedFileSystems CoreInterface::getMountedFileSystems() {
    if (core_.load() == nullptr) return {};
    return toMountedFileSystems(buildMountedFilesystemMap());
}

void CoreInterface::cloudifying(const QString& path, const QString& command) {
    if (core_.load() == nullptr) return;
    logInfo() << "CoreInterface::cloudifying \"" << path.toStdString() << "\"";
    std::string folder = path.toStdString();
    if (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    emit uploadInitiatedSignal(path, command);

    int result = kCloudifyUnknownResult;
    if (command == QStringLiteral("-cloudify")) {
        result = cloudifyFolder(folder);
    } else if (command == QStringLiteral("-sync")) {
        result = syncFolder(folder);
    } else if (command == QStringLiteral("-backup")) {
        result = backupFolder(folder);
    }
    emit cloudifyFailSignal(path, cloudifyResultForGui(result));
}

bool CoreInterface::addSentFilesystem(const QString& link, const QString& target) {
    if (core_.load() == nullptr) return false;
    emit addingSentFilesystem();
    const std::string uuid = ::nimbora::addSentFilesystem(link.toStdString(), target.toStdString());
    emit doneAddingSentFilesystem(true);
    if (uuid.empty()) return false;
    mount(QString::fromStdString(uuid));
    return true;
}

QString CoreInterface::getSendThisReqLink1(const QString& path) {
    return getSendThisReqLink2(path, path);
}

QString CoreInterface::getSendThisReqLink2(const QString& uuid, const QString& path) {
    emit shareLinkInitiated();
    QString link;
    if (NimboraCoreUIInterface* const core = core_.load()) {
        logInfo() << "CoreInterface::getSendThisReqLink1 for " << path.toStdString();
        link = QString::fromStdString(core->getSendThisLink(uuid.toStdString()));
        logInfo() << "CoreInterface::getSendThisReqLink2 for " << path.toStdString() << " is "
                  << maskedShareLink(link).toStdString();
    }
    emit shareLinkSignal(path, link);
    return link;
}

void CoreInterface::pauseCloudification(const QString& uuid) {
    if (core_.load() == nullptr) return;
    logInfo() << "pauseCloudification " << uuid.toStdString();
    postCoreCommand(kCoreCommandPause, {{"uuid", uuid.toStdString()}});
}

void CoreInterface::cancelCloudification(const QString& uuid) {
    if (core_.load() == nullptr) return;
    logInfo() << "cancelCloudification " << uuid.toStdString();
    postCoreCommand(kCoreCommandCancel, {{"uuid", uuid.toStdString()}});
}

void CoreInterface::removeFilesystem(const QString& uuid) {
    if (core_.load() == nullptr) return;
    postCoreCommand(kCoreCommandRemove, {{"uuid", uuid.toStdString()}});
}

CoreInterface::SearchResults CoreInterface::searchFiles(const QString& folderUuid, const QString& term) {
    if (core_.load() == nullptr) return {};
    const std::vector<std::string> found =
        ::nimbora::searchFiles(folderUuid.toStdString(), term.toStdString());
    return SearchResults(found.begin(), found.end());
}

QString CoreInterface::resolveDroppedPath(const QByteArray& itemList) {
    if (core_.load() == nullptr) return QString();
    const std::string path =
        droppedItemPath(std::string_view(itemList.constData(), static_cast<std::size_t>(itemList.size())));
    return QString::fromUtf8(path.data(), static_cast<qsizetype>(path.size()));
}

QString CoreInterface::libraryDisplayName(const QString& path) {
    const std::string name = ::nimbora::libraryDisplayName(path.toStdString());
    return QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
}

int CoreInterface::getPendingWorkCount() {
    if (core_.load() == nullptr) return 0;
    return countPendingWork();
}

void CoreInterface::clearDiskCache() {
    if (core_.load() == nullptr) return;
    ::nimbora::clearDiskCache();
}

quint64 CoreInterface::getDiskCacheSize() {
    if (core_.load() == nullptr) return 0;
    return getDiskCacheUsage();
}

void CoreInterface::setDiskCacheSize(quint64 bytes) {
    if (core_.load() == nullptr) return;
    logInfo() << "CoreInterface::setDiskCacheSize " << bytes << " Bytes";
    ::nimbora::setDiskCacheSize(bytes);
}

}  // namespace nimbora
