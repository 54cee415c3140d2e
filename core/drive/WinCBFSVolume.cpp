// The volume queries of the drive: size, label and id, answered from the folder's header.
#include <zlib.h>

#include <chrono>
#include <cwchar>
#include <mutex>
#include <string>
#include <thread>

#include "core/drive/WinCBFS.h"
#include "core/runtime/TextUtils.h"
#include "core/vfs/VirtualFilesystem.h"
#include "platform/fskit/ECBFSError.h"

namespace nimbora {
namespace {

// How long the volume-size query tries for the tree lock, and how often.
constexpr auto kVolumeSizeWait = std::chrono::milliseconds(200);
constexpr auto kVolumeSizePoll = std::chrono::milliseconds(2);

}  // namespace

void WinCBFS::GetVolumeSizeEvent(std::uint64_t& totalSectors, std::uint64_t& freeSectors) {
    // Never waits behind a handler that holds the tree lock (across fetches and uploads): the size
    // is read once the lock is free, tried for a moment, else the size read last is answered.
    std::unique_lock lock(folder_->treeLock(), std::defer_lock);
    const auto giveUp = std::chrono::steady_clock::now() + kVolumeSizeWait;
    while (!lock.try_lock() && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(kVolumeSizePoll);
    if (lock.owns_lock()) usedBytes_.store(folder_->header().totalSize);
    const std::uint64_t used = usedBytes_.load() / kSectorSize;
    totalSectors = kTotalSectors;
    freeSectors = used < kTotalSectors ? kTotalSectors - used : 0;
}

void WinCBFS::GetVolumeIdEvent(std::uint32_t& volumeId) {
    const std::string uuid = folder_->folderUuid();
    volumeId = static_cast<std::uint32_t>(::crc32(
        ::crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(uuid.data()), static_cast<uInt>(uuid.size())));
}

void WinCBFS::GetVolumeLabelEvent(wchar_t* label) {
    try {
        std::lock_guard lock(folder_->treeLock());
        const std::wstring text = utf8ToWide(folder_->header().description);
        std::wcsncpy(label, text.c_str(), fskit::kVolumeLabelLength);
    } catch (const fskit::ECBFSError&) {
        // The label stays as far as it was written; the query still succeeds.
    }
}

void WinCBFS::SetVolumeLabelEvent(const std::wstring& label) {
    {
        std::lock_guard lock(folder_->treeLock());
        folder_->header().description = wideToUtf8(label);
    }
    folder_->scheduleUuidSync();
}

}  // namespace nimbora
