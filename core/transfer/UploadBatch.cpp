/*
 * Turns a file into batches of encrypted blocks and gets each batch onto the server. The reader
 * cuts each read into blocks and records their keypairs in the result's block list at a running
 * index. The uploader asks about a whole batch in one request, then sends the blocks reported
 * missing. Both write to the same result, but to different parts: the reader to the block list,
 * the uploader to the server byte total.
 */
#include "core/transfer/UploadBatch.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "core/blockstore/BlockCipher.h"
#include "core/runtime/Analytics.h"
#include "core/runtime/SafeSingleton.h"
#include "core/transfer/BlockTransfer.h"

namespace nimbora {
namespace {

Batch failed(Batch batch, BatchOutcome outcome) {
    batch.outcome = outcome;
    batch.blocks.clear();
    batch.keypairs.clear();
    batch.plainLengths.clear();
    return batch;
}

}  // namespace

BatchReader::BatchReader(std::FILE* file, StopTest stop, VirtualizeResult& result)
    : file_(file), stop_(std::move(stop)), result_(result) {
    // Borrowed through a temporary, which returns what it ends up holding: nothing.
    ReadAheadBuffer borrowed(ReadAheadBuffer::create);
    buffer_.swap(borrowed);
}

Batch BatchReader::next() {
    Batch batch;
    const std::size_t read = std::fread(buffer_.data(), 1, BlockTransfer::kReadSize, file_);
    if (std::ferror(file_)) {
        // The stream's error flag is sticky; left set, it would make the next read look failed
        // too.
        std::clearerr(file_);
        return failed(std::move(batch), BatchOutcome::kReadFailed);
    }
    batch.bytesRead = read;
    // A file that ends exactly at a full read may not set the flag yet; the next call then returns
    // an empty batch that ends it.
    batch.endOfFile = read == 0 || std::feof(file_);
    // A read of 1 MiB and 100 bytes gives two full blocks and one of 100 bytes.
    for (std::size_t offset = 0; offset < read; offset += kBlockSize) {
        if (stopRequested(stop_)) return failed(std::move(batch), BatchOutcome::kStopped);
        // Must precede the copy below, which would write past the block list if the file has
        // grown.
        if (nextIndex_ >= result_.blockCount) return failed(std::move(batch), BatchOutcome::kOverrun);
        const std::size_t plainLength = std::min(kBlockSize, read - offset);
        std::unique_ptr<EncryptedBlock> block = encryptBlock(buffer_.data() + offset, plainLength);
        batch.ciphertextBytes += block->ciphertextLength;
        std::memcpy(result_.blockList.get() + std::size_t{nextIndex_} * kKeypairRecordSize, &block->keypair,
                    kKeypairRecordSize);
        ++nextIndex_;
        batch.keypairs.push_back(block->keypair);
        batch.plainLengths.push_back(static_cast<std::uint32_t>(plainLength));
        batch.blocks.push_back(std::move(block));
    }
    return batch;
}

void BatchReader::restart() {
    nextIndex_ = 0;
    std::clearerr(file_);
    std::rewind(file_);
}

BatchUploader::BatchUploader(BlockTransfer& transfer, StopTest stop, std::chrono::milliseconds retryPause,
                             VirtualizeResult& result, std::function<void(std::uint32_t)> afterBlock)
    : transfer_(transfer),
      stop_(std::move(stop)),
      retryPause_(retryPause),
      result_(result),
      afterBlock_(std::move(afterBlock)) {}

BatchOutcome BatchUploader::upload(const Batch& batch) {
    std::string answer;
    for (;;) {
        if (stopRequested(stop_)) return BatchOutcome::kStopped;
        answer = transfer_.hasBlocks(batch.keypairs);
        // An empty answer counts as a failed request and is asked again after the pause.
        if (!answer.empty()) break;
        if (!pauseUnlessStopped(retryPause_, stop_)) return BatchOutcome::kStopped;
    }
    // The answer holds one character per block, in keypair order; another length cannot be matched
    // to the blocks.
    if (answer.size() != batch.blocks.size()) return BatchOutcome::kBadAnswer;
    for (std::size_t i = 0; i < batch.blocks.size(); ++i) {
        const EncryptedBlock& block = *batch.blocks[i];
        if (answer[i] == '1') {
            countUsage("BlockCacheHitCount");
        } else {
            countUsage("BlockCacheMissCount");
            for (;;) {
                if (stopRequested(stop_)) return BatchOutcome::kStopped;
                if (transfer_.putBlock(block.ciphertext.get(), block.ciphertextLength, batch.plainLengths[i],
                                       block.keypair.blockId)) {
                    break;
                }
                if (!pauseUnlessStopped(retryPause_, stop_)) return BatchOutcome::kStopped;
            }
        }
        // Reached for blocks already present as well as for those just sent.
        result_.serverByteTotal += block.ciphertextLength;
        if (afterBlock_) afterBlock_(batch.plainLengths[i]);
    }
    return BatchOutcome::kDone;
}

}  // namespace nimbora
