// CoreInterface: the folder and file calls (mounts, cloudify requests, shares, commands, search,
// the block cache).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/facade/CloudifyRequests.h"
#include "core/facade/CoreCommands.h"
#include "core/facade/CoreEntry.h"
#include "core/facade/DiskSpace.h"
#include "core/facade/NimboraCoreUIInterface.h"
#include "core/runtime/CoreMessages.h"
#include "core/runtime/Log.h"
#include "gui/bridge/CoreInterface.h"
#include "gui/bridge/TextHelpers.h"

namespace nimbora {
namespace {

// The code of a cloudify request beyond the known ones, and of an unknown command.
constexpr int kCloudifyUnknownResult = 99;
// GUI code compares with CoreApi's constant, while the results come from the core's. If one of
// them changes alone, the build stops here.
static_assert(CoreApi::kCloudifyFilesFailed == kCloudifyFilesFailed);

// The code the GUI is given for the core's `result`.
int cloudifyResultForGui(int result) {
    // 0 to 6 and 8 pass unchanged; 7, -1 or 12 become 99.
    const bool known = (result >= 0 && result <= 6) || result == kCloudifyFilesFailed;
    return known ? result : kCloudifyUnknownResult;
}

}  // namespace

bool CoreInterface::mount(const QString& uuid) {
    if (core_.load() == nullptr) return false;
    logInfo(LogCategory::Gui) << "CoreInterface::mount " << uuid.toStdString();
    // The mount's outcome arrives later as core messages.
    coreMount(uuid.toStdString());
    return true;
}

bool CoreInterface::unmount(const QString& uuid, bool forced) {
    NimboraCoreUIInterface* const core = core_.load();
    // Without a core no folder is left to unmount, so this counts as done, whereas mount() answers
    // false.
    if (core == nullptr) return true;
    logInfo(LogCategory::Gui) << "CoreInterface::unmount " << uuid.toStdString();
    return core->unmount(uuid.toStdString(), forced);
}

void CoreInterface::changeMountPoint(const QString& uuid, const QString& path) {
    if (core_.load() == nullptr) return;
    logInfo(LogCategory::Gui) << "CoreInterface::changeMountPoint " << uuid.toStdString();
    ::nimbora::changeMountPoint(uuid.toStdString(), path.toStdString());
}

CoreInterface::MountedFileSystems CoreInterface::getMountedFileSystems() {
    if (core_.load() == nullptr) return {};
    return toMountedFileSystems(accountFolders());
}

void CoreInterface::cloudifying(const QString& path, const QString& command) {
    if (core_.load() == nullptr) return;
    logInfo(LogCategory::Gui) << "CoreInterface::cloudifying \"" << path.toStdString() << "\"";
    std::string folder = path.toStdString();
    // Drops one trailing slash: "/home/a/" becomes "/home/a", while "/" alone stays. Only the core
    // gets the trimmed form; both signals carry the path as the caller wrote it, so a receiver can
    // match them by it.
    if (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    emit uploadInitiatedSignal(path, command);

    // Stays in place for an unknown command, which runs no job and still ends in the signal below
    // with code 99.
    int result = kCloudifyUnknownResult;
    if (command == QStringLiteral("-cloudify")) {
        result = cloudifyFolder(folder);
    } else if (command == QStringLiteral("-sync")) {
        result = syncFolder(folder);
    } else if (command == QStringLiteral("-backup")) {
        result = backupFolder(folder);
    }
    // Sent whatever the result, 0 included, so each uploadInitiatedSignal is followed by its
    // closing signal. The job runs in between on this thread, which is blocked for as long as it
    // takes.
    emit cloudifyFailSignal(path, cloudifyResultForGui(result));
}

bool CoreInterface::addSentFilesystem(const QString& link, const QString& target) {
    if (core_.load() == nullptr) return false;
    emit addingSentFilesystem();
    const std::string uuid = ::nimbora::addSentFilesystem(link.toStdString(), target.toStdString());
    emit doneAddingSentFilesystem(true);
    if (uuid.empty()) return false;
    // The answer is ignored because mount() only makes the request. True from here means that the
    // core gave a folder, not that it is mounted yet.
    mount(QString::fromStdString(uuid));
    return true;
}

QString CoreInterface::getSendThisReqLink1(const QString& path) {
    return getSendThisReqLink2(path, path);
}

QString CoreInterface::getSendThisReqLink2(const QString& uuid, const QString& path) {
    emit shareLinkInitiated();
    QString link;
    // Without a core the link stays empty, but both signals are still emitted, so a receiver that
    // began waiting at shareLinkInitiated gets its shareLinkSignal.
    if (NimboraCoreUIInterface* const core = core_.load()) {
        logInfo(LogCategory::Gui) << "CoreInterface::getSendThisReqLink1 for " << path.toStdString();
        link = QString::fromStdString(core->getSendThisLink(uuid.toStdString()));
        // The log gets only the masked link; the full one goes to the signal and the caller.
        logInfo(LogCategory::Gui) << "CoreInterface::getSendThisReqLink2 for " << path.toStdString() << " is "
                                  << maskedShareLink(link).toStdString();
    }
    emit shareLinkSignal(path, link);
    return link;
}

void CoreInterface::pauseCloudification(const QString& uuid) {
    if (core_.load() == nullptr) return;
    logInfo(LogCategory::Gui) << "pauseCloudification " << uuid.toStdString();
    // Nothing is returned to the caller, so it cannot tell from this call whether the job was
    // paused.
    postCoreCommand(kCoreCommandPause, {{"uuid", uuid.toStdString()}});
}

void CoreInterface::cancelCloudification(const QString& uuid) {
    if (core_.load() == nullptr) return;
    logInfo(LogCategory::Gui) << "cancelCloudification " << uuid.toStdString();
    postCoreCommand(kCoreCommandCancel, {{"uuid", uuid.toStdString()}});
}

void CoreInterface::removeFilesystem(const QString& uuid) {
    if (core_.load() == nullptr) return;
    postCoreCommand(kCoreCommandRemove, {{"uuid", uuid.toStdString()}});
}

CoreInterface::SearchResults CoreInterface::searchFiles(const QString& folderUuid, const QString& term) {
    if (core_.load() == nullptr) return {};
    const std::vector<SearchMatch> found =
        ::nimbora::searchFiles(folderUuid.toStdString(), term.toStdString());
    SearchResults results;
    results.reserve(static_cast<qsizetype>(found.size()));
    // The braces fill SearchResult by position, path and then folder, so the order of its fields
    // matters here. The path stays a UTF-8 std::string, without conversion to QString.
    for (const SearchMatch& match : found) results.append({match.path, match.folder});
    return results;
}

QString CoreInterface::resolveDroppedPath(const QByteArray& itemList) {
    if (core_.load() == nullptr) return QString();
    // The length is passed along, so zero bytes inside the list do not cut it short. The view
    // borrows itemList's memory, which lasts for the whole call.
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

std::optional<quint64> CoreInterface::getCacheFreeSpace() {
    const std::optional<std::uint64_t> bytes = blockCacheFreeSpace();
    // Keeps "cannot be read" apart from 0, which means a full file system.
    if (!bytes) return std::nullopt;
    // The two 64-bit types can be distinct C++ types on some platforms, hence the explicit
    // conversion; the braces would reject a narrowing one.
    return quint64{*bytes};
}

void CoreInterface::setDiskCacheSize(quint64 bytes) {
    // Without a core the size is dropped and not kept for later, so set it after initialize().
    if (core_.load() == nullptr) return;
    logInfo(LogCategory::Gui) << "CoreInterface::setDiskCacheSize " << bytes << " Bytes";
    ::nimbora::setDiskCacheSize(bytes);
}

}  // namespace nimbora
