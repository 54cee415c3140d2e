// CoreInterface: the core's two callbacks, the conversion of their arguments and the table that
// turns each core state into a signal.
#include <mutex>

#include "core/runtime/Log.h"
#include "gui/bridge/CloudifyMessageQHandler.h"
#include "gui/bridge/CoreInterface.h"

namespace nimbora {

// The arguments come by value as UTF-8 text and leave as Qt texts. The number is cast to CoreState
// without a check, because onCoreStateChange() drops what is out of range.
void coreStateCallBack(int message, std::map<std::string, std::string> arguments) {
    // Core threads take turns: one message is converted and emitted before the next.
    static std::mutex callBackMutex;
    // The lock covers the emits inside onCoreStateChange() too, so slots connected directly run
    // while it is held. Such a slot must not lead back into this callback on the same thread:
    // std::mutex is not recursive.
    std::lock_guard lock(callBackMutex);
    CoreInterface::instance()->onCoreStateChange(static_cast<CoreInterface::CoreState>(message),
                                                 CoreInterface::toCallBackArguments(arguments));
}

// The first argument is ignored. This callback does not take the mutex of coreStateCallBack(), so
// a folder list can be emitted while another thread is emitting a state.
void CoreInterface::coreFSCallBack(int, std::map<std::string, FilesystemInfo> folders) {
    logInfo(LogCategory::Gui) << "CoreInterface::coreFSCallBack size= " << folders.size();
    emit instance()->mountedFSListChanged(toMountedFileSystems(folders));
}

CoreInterface::CoreStateCallBackArguments CoreInterface::toCallBackArguments(
    const std::map<std::string, std::string>& arguments) {
    CoreStateCallBackArguments converted;
    for (const auto& [key, value] : arguments) {
        // Passing the size keeps a text whole even if it holds a zero byte, where a plain C string
        // would end early.
        converted.insert(QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size())),
                         QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size())));
    }
    return converted;
}

CoreInterface::MountedFS CoreInterface::toMountedFS(const FilesystemInfo& record) {
    const auto text = [](const std::string& utf8) {
        return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
    };
    MountedFS folder;
    folder.description = text(record.description);
    // The configured mount point is where the folder would go; the GUI shows where it is mounted.
    folder.mountPoint = text(record.mountedPath);
    folder.localPath = text(record.localPath);
    folder.uuid = text(record.uuid);
    folder.ownerUUID = text(record.ownerUUID);
    folder.originUUID = text(record.originUUID);
    folder.size = record.totalSize;
    folder.folderType = record.folderType;
    folder.state = record.state;
    // The record's active flag becomes wasMounted; like size, folderType and state it is taken
    // over without a text conversion.
    folder.wasMounted = record.active;
    return folder;
}

CoreInterface::MountedFileSystems CoreInterface::toMountedFileSystems(
    const std::map<std::string, FilesystemInfo>& folders) {
    MountedFileSystems converted;
    for (const auto& [uuid, record] : folders) {
        // The key comes from the core's map, not from record.uuid; the two are not compared.
        converted.insert(QString::fromUtf8(uuid.data(), static_cast<qsizetype>(uuid.size())),
                         toMountedFS(record));
    }
    return converted;
}

// Emits on the calling thread at once, past the range check and the message queue of
// onCoreStateChange().
void CoreInterface::emitCloudifyStateChange(CoreState state, const CoreStateCallBackArguments& arguments) {
    emit cloudifyStateChange(state, arguments);
}

void CoreInterface::onCoreStateChange(CoreState state, CoreStateCallBackArguments arguments) {
    // Negative numbers compare as large unsigned ones: no state above 25 has an effect.
    const auto number = static_cast<quint32>(state);
    // MountPointChanged is the upper bound, so a state numbered above it is dropped here even if
    // the switch has a case for it.
    if (number > MountPointChanged) return;
    // Without a "uuid" entry this is an empty text, and the mount signals below are still emitted
    // with it.
    const QString uuid = arguments.value(QStringLiteral("uuid"));
    switch (number) {
        case SyncActive:
        case SyncIdle:
            emit synchStatusChanged(state == SyncActive);
            break;
        case CloudifyStarting:
        case CloudifyScanning:
            logInfo(LogCategory::Gui) << "*********  onCoreInterface::onCoreStateChange CLOUDIFY  " << number
                                      << " " << uuid.toStdString();
            // These two states skip the message handler, so they can reach listeners before an
            // update that was pushed earlier and still waits there.
            emit cloudifyStateChange(state, arguments);
            break;
        case CloudifyProgress:
        case CloudifyPaused:
        case CloudifyDone:
        case CloudifyCancelled:
            logInfo(LogCategory::Gui) << "*********  onCoreInterface::onCoreStateChange CLOUDIFY UPDATE "
                                      << number << " " << uuid.toStdString();
            // The pointer is loaded once, so the test and the push use the same handler even if
            // another thread sets it in between.
            if (CloudifyMessageQHandler* const handler = messageHandler_.load()) {
                // The arguments are moved away here; nothing after the push may read them. The
                // uuid for the log was copied out before.
                handler->push(CloudifyMessage{state, std::move(arguments)});
            } else {
                // No coalescing thread before the start: nothing to wait for.
                emit cloudifyStateChange(state, arguments);
            }
            break;
        case Mounted:
        case Unmounted:
        case MountFailed:
            logInfo(LogCategory::Gui)
                << "onCoreInterface::onCoreStateChange MOUNT " << number << " " << uuid.toStdString();
            emit mountStateChange(state, uuid);
            // A failed mount gives two signals, first the general state change and then
            // mountFailed with the core's message, empty if there is none.
            if (state == MountFailed) emit mountFailed(uuid, arguments.value(QStringLiteral("message")));
            break;
        case ConnectionQuality0:
        case ConnectionQuality1:
        case ConnectionQuality2:
        case ConnectionQuality3:
        case ConnectionQuality4:
            // The difference is the quality itself: ConnectionQuality3 is three above
            // ConnectionQuality0 and gives 3. This holds only while the five states are numbered
            // without gaps and in the order of the ConnectionQuality values.
            emit connectionQualityChanged(static_cast<ConnectionQuality>(number - ConnectionQuality0));
            break;
        case MountPointChanged:
            emit mountPointChanged(uuid, arguments.value(QStringLiteral("mountPoint")));
            break;
        default:
            break;
    }
}

// Takes a list that is already converted and emits the same signal as coreFSCallBack(); the state
// plays no part.
void CoreInterface::onFSCoreChange(CoreState, MountedFileSystems folders) {
    emit mountedFSListChanged(folders);
}

}  // namespace nimbora
