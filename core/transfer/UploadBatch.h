// The steps of a whole-file upload: a file read 4 MiB at a time and each read encrypted as a batch
// of up to eight 512 KiB blocks (BatchReader), and a batch made sure of on the server with one
// "HAS:" and a "PUT:" of each missing block (BatchUploader).
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include "core/blockstore/BlockResults.h"
#include "core/blockstore/HEHKeypair.h"
#include "core/transfer/TransferPause.h"
#include "core/transfer/UploadBufferPool.h"

namespace nimbora {

class BlockTransfer;

enum class BatchOutcome { kDone, kStopped, kOverrun, kBadAnswer, kReadFailed };

// The blocks of one read of a file, encrypted.
struct Batch {
    BatchOutcome outcome = BatchOutcome::kDone;  // of the read and the encryption
    std::size_t bytesRead = 0;
    bool endOfFile = false;  // no read follows this one
    std::uint64_t ciphertextBytes = 0;
    std::vector<std::unique_ptr<EncryptedBlock>> blocks;
    std::vector<HEHKeypair> keypairs;
    std::vector<std::uint32_t> plainLengths;
};

// Reads `*file` into one pooled read buffer (held for the reader's lifetime) and encrypts each
// read, writing the keypairs into `result`'s block list. Used by one thread at a time; `*file` and
// `result` must outlive it.
class BatchReader {
  public:
    BatchReader(std::FILE* file, StopTest stop, VirtualizeResult& result);

    BatchReader(const BatchReader&) = delete;
    BatchReader& operator=(const BatchReader&) = delete;

    // The next read, encrypted (an empty batch at the end of the file). kReadFailed on a read
    // error; kStopped when the stop came between blocks; kOverrun when the file holds more blocks
    // than the block list has room for. A batch that is not kDone holds no blocks.
    Batch next();

    // Starts again at the first byte and the first block (the block list is the caller's).
    void restart();

  private:
    std::FILE* const file_;
    const StopTest stop_;
    VirtualizeResult& result_;
    ReadAheadBuffer buffer_;
    std::uint32_t nextIndex_ = 0;  // block index in the file of the next block
};

// Makes sure the server holds each block of a batch, retrying "HAS:" and each "PUT:" after
// `retryPause` until it succeeds or the upload stops. Adds what the server holds to `result`'s
// server byte total and runs `afterBlock` with each such block's plaintext length.
class BatchUploader {
  public:
    BatchUploader(BlockTransfer& transfer, StopTest stop, std::chrono::milliseconds retryPause,
                  VirtualizeResult& result, std::function<void(std::uint32_t)> afterBlock = {});

    BatchOutcome upload(const Batch& batch);

  private:
    BlockTransfer& transfer_;
    const StopTest stop_;
    const std::chrono::milliseconds retryPause_;
    VirtualizeResult& result_;
    const std::function<void(std::uint32_t)> afterBlock_;
};

}  // namespace nimbora
