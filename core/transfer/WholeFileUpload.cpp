// BlockTransfer::virtualizeFile and BlockTransfer::resyncFile: a local file read 4 MiB at a time,
// cut into 512 KiB blocks, encrypted, checked with one "HAS:" per read and sent with "PUT:" where
// missing; then the file's block list is uploaded as one more block.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "core/blockstore/BlockCipher.h"
#include "core/blockstore/CacheAccessors.h"
#include "core/blockstore/CacheManager.h"
#include "core/runtime/FileHelpers.h"
#include "core/runtime/FileStat.h"
#include "core/runtime/PathText.h"
#include "core/transfer/BlockTransfer.h"
#include "core/transfer/CurrentCloudifyState.h"
#include "core/transfer/LocalFileReading.h"
#include "core/transfer/UploadBatch.h"
#include "core/transfer/VirtualizeFileDoneWorkQueue.h"
#include "platform/files/DescriptorFiles.h"

namespace nimbora {

// Installs an upload's stop condition on the transfer (and so on its connection's pauses) for the
// scope's lifetime.
class BlockTransfer::StopScope {
  public:
    StopScope(BlockTransfer& transfer, StopTest stop)
        : transfer_(transfer), saved_(std::move(transfer.stop_)) {
        transfer_.stop_ = std::move(stop);
    }
    ~StopScope() { transfer_.stop_ = std::move(saved_); }
    StopScope(const StopScope&) = delete;
    StopScope& operator=(const StopScope&) = delete;

  private:
    BlockTransfer& transfer_;
    StopTest saved_;
};

namespace {

using std::chrono::milliseconds;

constexpr milliseconds kCloudifyRetryPause{1000};
constexpr milliseconds kMirrorRetryPause{2000};

std::uint32_t blockCountOf(std::uint64_t size) {
    return static_cast<std::uint32_t>((size + kBlockSize - 1) / kBlockSize);
}

void resetBlockList(VirtualizeResult& result, std::uint64_t size) {
    result.blockCount = blockCountOf(size);
    result.blockList = std::make_unique<std::uint8_t[]>(std::size_t{result.blockCount} * kKeypairRecordSize);
}

std::size_t blockListLength(const VirtualizeResult& result) {
    return std::size_t{result.blockCount} * kKeypairRecordSize;
}

// The file's size now; nullopt when it cannot be queried.
std::optional<std::uint64_t> currentSize(const std::filesystem::path& path) {
    ItemStatus status;
    if (!statusOf(path, status, Links::kFollowed)) return std::nullopt;
    return status.size;
}

// Reads, encrypts and uploads the file's content for a cloudify job. The next read is encrypted on
// a helper thread while the current batch goes to the server, so the wait for the server's answers
// costs no encryption time; the server sees the same requests in the same order. False when the
// upload stopped or failed, or when the bytes read differ from `expectedSize` (the file changed).
bool uploadContent(BlockTransfer& transfer, BatchReader& reader, const StopTest& stop,
                   VirtualizeResult& result, std::uint64_t expectedSize,
                   std::function<void(std::uint32_t)> afterBlock) {
    BatchUploader uploader(transfer, stop, kCloudifyRetryPause, result, std::move(afterBlock));
    const auto readNext = [&reader, &stop] {
        if (!stopRequested(stop)) return reader.next();
        Batch stopped;
        stopped.outcome = BatchOutcome::kStopped;
        return stopped;
    };
    std::uint64_t bytesRead = 0;
    Batch current = readNext();
    for (;;) {
        if (current.outcome != BatchOutcome::kDone) return false;
        bytesRead += current.bytesRead;
        result.byteTotal += current.ciphertextBytes;
        if (current.blocks.empty()) break;
        std::future<Batch> following;
        if (!current.endOfFile) {
            try {
                following = std::async(std::launch::async, readNext);
            } catch (const std::system_error&) {
                // No thread to spare: the next read follows the upload.
            }
        }
        const BatchOutcome sent = uploader.upload(current);
        Batch next;
        next.endOfFile = true;
        if (following.valid()) {
            next = following.get();
        } else if (!current.endOfFile && sent == BatchOutcome::kDone) {
            next = readNext();
        }
        if (sent != BatchOutcome::kDone) return false;
        current = std::move(next);
    }
    return bytesRead == expectedSize;
}

// Waits until two queries of the size 2 s apart agree; `expected` becomes that size. False when
// stopped or the file cannot be queried.
bool waitForStableSize(const std::filesystem::path& path, std::uint64_t current, std::uint64_t& expected,
                       const StopTest& stop) {
    while (current != expected) {
        expected = current;
        if (!pauseUnlessStopped(kMirrorRetryPause, stop)) return false;
        const std::optional<std::uint64_t> now = currentSize(path);
        if (!now) return false;
        current = *now;
    }
    return true;
}

}  // namespace

std::unique_ptr<VirtualizeResult> BlockTransfer::virtualizeFile(
    const std::string& path, const std::shared_ptr<DoneQueueRegistration>& doneQueue,
    const std::shared_ptr<CloudifyStateRegistration>& state) {
    const std::filesystem::path localPath = toWidePath(path);
    FilePtr file = openRegularFile(localPath);
    if (!file) return nullptr;
    const std::optional<ContentStamp> opened = contentStamp(file.get());
    if (!opened) return nullptr;

    const FileStat start(localPath);
    const std::uint64_t size = opened->size;
    auto result = std::make_unique<VirtualizeResult>();
    resetBlockList(*result, size);
    const StopTest stop = [state] { return state && state->get()->get() == CurrentCloudifyState::Cancelled; };
    BatchReader reader(file.get(), stop, *result);  // holds the read buffer until the upload ends
    const auto pausePoint = [&doneQueue, &state] {
        if (!state || state->get()->get() != CurrentCloudifyState::Paused) return;
        postProgress(doneQueue, VirtualizeFileData::kPaused);
        state->get()->waitWhile(CurrentCloudifyState::Paused);
        postProgress(doneQueue, VirtualizeFileData::kResumed);
    };
    StopScope stopScope(*this, stop);

    const std::string fileId = uploadedFileIdentifier(start, path);
    CacheManager* uploaded = cloudifiedFileCache();
    std::string record;
    const bool known = uploaded->getBlock(fileId, record);
    if (known && record.size() >= kKeypairRecordSize + blockListLength(*result)) {
        std::memcpy(&result->contentKeypair, record.data(), kKeypairRecordSize);
        std::memcpy(result->blockList.get(), record.data() + kKeypairRecordSize, blockListLength(*result));
        postProgress(doneQueue, VirtualizeFileData::kBytesDone, size);
    } else {
        if (known) uploaded->removeBlock(fileId);  // too short to hold this file's list: rebuild it
        result->byteTotal = size;
        if (!uploadContent(*this, reader, stop, *result, size, [&](std::uint32_t plainLength) {
                postProgress(doneQueue, VirtualizeFileData::kBytesDone, plainLength);
                pausePoint();
            })) {
            return nullptr;
        }
        // A file that changed while it was read has no consistent block list.
        if (contentStamp(file.get()) != opened) return nullptr;
    }
    file.reset();
    pausePoint();
    if (stopRequested(stop)) return nullptr;

    while (!encryptAndUploadNow(result->blockList.get(), blockListLength(*result), result->contentKeypair)) {
        if (!pauseUnlessStopped(kCloudifyRetryPause, stop)) return nullptr;
    }
    std::string value(reinterpret_cast<const char*>(&result->contentKeypair), kKeypairRecordSize);
    value.append(reinterpret_cast<const char*>(result->blockList.get()), blockListLength(*result));
    uploaded->putBlock(fileId, value);  // without the record the next upload reads the file again
    return result;
}

std::unique_ptr<VirtualizeResult> BlockTransfer::resyncFile(
    const FileStat& file, const std::shared_ptr<std::atomic<bool>>& stopFlag) {
    const StopTest stop = [stopFlag] { return stopFlag && stopFlag->load(); };
    const std::filesystem::path& path = file.path();
    auto expected = static_cast<std::uint64_t>(file.size());
    std::optional<std::uint64_t> current = currentSize(path);
    if (!current || !waitForStableSize(path, *current, expected, stop)) return nullptr;

    FilePtr stream = openFile(path, "rb");
    if (!stream) return nullptr;
    auto result = std::make_unique<VirtualizeResult>();
    resetBlockList(*result, expected);
    BatchReader reader(stream.get(), stop, *result);
    StopScope stopScope(*this, stop);
    BatchUploader uploader(*this, stop, kMirrorRetryPause, *result);

    for (;;) {
        std::uint64_t bytesRead = 0;
        bool overrun = false;
        for (;;) {
            const Batch batch = reader.next();
            if (batch.outcome == BatchOutcome::kOverrun) {
                overrun = true;
                break;
            }
            if (batch.outcome != BatchOutcome::kDone) return nullptr;
            bytesRead += batch.bytesRead;
            result->byteTotal += batch.ciphertextBytes;
            if (!batch.blocks.empty() && uploader.upload(batch) != BatchOutcome::kDone) return nullptr;
            if (batch.endOfFile) break;
        }
        current = currentSize(path);
        if (!current) return nullptr;
        if (!overrun && *current == expected && bytesRead == expected) break;

        // The file changed while it was read: once its size settles, read it again from the start.
        if (!waitForStableSize(path, *current, expected, stop)) return nullptr;
        resetBlockList(*result, expected);
        reader.restart();
    }
    stream.reset();
    if (stopRequested(stop)) return nullptr;
    if (!encryptAndUpload(result->blockList.get(), blockListLength(*result), result->contentKeypair, true)) {
        return nullptr;
    }
    result->text = keypairText(result->contentKeypair) + ":" + file.fingerprint();
    return result;
}

}  // namespace nimbora
