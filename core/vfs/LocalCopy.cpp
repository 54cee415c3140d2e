// Local copies of cloud files in a mirrored folder's local folder.
#include "core/vfs/LocalCopy.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>

#include "core/blockstore/HEHKeypair.h"
#include "core/runtime/FileHelpers.h"
#include "core/runtime/GlobalShutdownRegistry.h"
#include "core/runtime/Log.h"
#include "core/transfer/BlockTransfer.h"
#include "core/vfs/VirtualFilesystem.h"
#include "platform/files/DescriptorFiles.h"
#include "platform/files/SystemError.h"
#include "platform/volume/VolumeSpace.h"

namespace nimbora {
namespace {

std::mutex& queryMutex() {
    static std::mutex mutex;
    return mutex;
}
FreeSpaceQuery& installedQuery() {
    static FreeSpaceQuery query;  // guarded by queryMutex()
    return query;
}

std::optional<VolumeSpace> freeSpaceOf(const std::filesystem::path& directory) {
    FreeSpaceQuery query;
    {
        std::lock_guard lock(queryMutex());
        query = installedQuery();
    }
    return query ? query(directory) : volumeSpace(directory);
}

// The path an open folder's descriptor stands for, links resolved; none when it cannot be read.
std::optional<std::filesystem::path> pathOfDescriptor(int fd) {
    std::error_code error;
    std::filesystem::path path = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
    if (error || !path.is_absolute()) return std::nullopt;
    return path;
}

// True when `path` is `folder` or lies below it; both absolute and without links.
bool liesWithin(const std::filesystem::path& path, const std::filesystem::path& folder) {
    auto inside = path.begin();
    for (auto part = folder.begin(); part != folder.end(); ++part, ++inside) {
        if (part->empty()) continue;  // the empty last element of a folder ending in "/"
        if (inside == path.end() || *inside != *part) return false;
    }
    return true;
}

}  // namespace

bool leavesFreeSpaceReserve(std::uint64_t size, const VolumeSpace& space) {
    const std::uint64_t reserve = std::min(space.total / 10, kMaxFreeSpaceReserve);
    return size <= space.available && space.available - size >= reserve;
}

std::optional<VolumeSpace> volumeSpace(const std::filesystem::path& directory) {
    const std::optional<volume::SpaceFigures> space = volume::spaceOf(directory);
    if (!space) return std::nullopt;
    return VolumeSpace{space->available, space->total};
}

void setFreeSpaceQuery(FreeSpaceQuery query) {
    std::lock_guard lock(queryMutex());
    installedQuery() = std::move(query);
}

bool VirtualFilesystem::writeLocalCopy(const VFSEntryPtr& entry, std::string_view listBlockId,
                                       std::string_view listKey, const std::filesystem::path& destination) {
    std::uint64_t size = 0;
    {
        std::lock_guard lock(treeLock_);
        size = entry->size;
    }
    const std::string name = destination.filename().native();
    if (name.empty() || name == "." || name == "..") {
        logError(LogCategory::Drive) << "No local copy at \"" << destination.native()
                                     << "\": it names no file";
        return false;
    }
    const std::filesystem::path folder = destination.has_parent_path() ? destination.parent_path() : ".";
    // Everything below happens relative to this descriptor, so the folder checked is the folder
    // written, whatever happens to its path meanwhile.
    const FileDescriptor dir(openPath(folder, OpenFor::kListing));
    if (dir.get() < 0) {
        logError(LogCategory::Drive) << "No local copy at \"" << destination.native()
                                     << "\": " << systemErrorText(errno);
        return false;
    }
    std::error_code error;
    const std::filesystem::path mount = std::filesystem::canonical(mountPoint(), error);
    const std::optional<std::filesystem::path> resolved = pathOfDescriptor(dir.get());
    if (error || !resolved || !liesWithin(*resolved, mount)) {
        logError(LogCategory::Drive) << "No local copy at \"" << destination.native()
                                     << "\": its folder lies outside the folder's mount point \""
                                     << mountPoint() << "\"";
        return false;
    }
    const std::optional<VolumeSpace> space = freeSpaceOf(*resolved);
    if (!space || !leavesFreeSpaceReserve(size, *space)) {
        logWarning(LogCategory::Drive)
            << "No local copy at \"" << destination.native() << "\": "
            << (space ? "its volume would keep too little free space" : "the volume's free space is unknown");
        return false;
    }

    BlockTransfer transfer;
    std::string list;
    if (!transfer.getBlockByHexId(listBlockId, listKey, list) || list.size() % kKeypairRecordSize != 0) {
        logError(LogCategory::Drive) << "No local copy at \"" << destination.native()
                                     << "\": its block list cannot be had or is damaged";
        return false;
    }

    const std::string tempName = name + std::string(kLocalCopySuffix);
    // A fresh file: whatever stood under the temporary name (a link, a file linked elsewhere) is
    // never written through.
    removeAt(dir.get(), tempName, RemoveKind::kNonFolder);
    FileDescriptor temp(createNewFileAt(dir.get(), tempName));
    if (temp.get() < 0) {
        logError(LogCategory::Drive) << "No local copy at \"" << destination.native()
                                     << "\": " << systemErrorText(errno);
        return false;
    }
    bool complete = true;
    std::uint64_t written = 0;
    std::string block;
    for (std::size_t offset = 0; offset < list.size(); offset += kKeypairRecordSize) {
        if (isShuttingDown() || stopFlag_->load()) {
            complete = false;
            break;
        }
        HEHKeypair keypair;
        std::memcpy(&keypair, list.data() + offset, kKeypairRecordSize);
        if (!transfer.getBlock(keypair, block)) {
            complete = false;
            break;
        }
        // A failed write fails the copy; the remaining blocks are still fetched.
        if (!writeAll(temp.get(), block)) complete = false;
        // Written back while the next blocks arrive, so the closing sync has little left to do.
        startWriteBack(temp.get(), written, block.size());
        written += block.size();
    }
    if (complete && written != size) {
        logWarning(LogCategory::Drive)
            << "The local copy at \"" << destination.native() << "\" is dropped: " << written
            << " bytes arrived for a file of " << size;
        complete = false;
    }
    if (complete && !syncToDisk(temp.get())) complete = false;
    if (!temp.close()) complete = false;
    if (complete && !renameReplacing(dir.get(), tempName, dir.get(), name)) {
        logError(LogCategory::Drive) << "The local copy at \"" << destination.native()
                                     << "\" cannot replace it: " << systemErrorText(errno);
        complete = false;
    }
    if (!complete) {
        removeAt(dir.get(), tempName, RemoveKind::kNonFolder);
        return false;
    }
    syncToDisk(dir.get());  // the rename made durable; a folder that cannot be synced does not undo it
    return true;
}

}  // namespace nimbora
