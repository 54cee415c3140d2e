#include "core/drive/BlockBuffers.h"

#include <chrono>
#include <cstring>
#include <string>
#include <utility>

#include "core/blockstore/BlockCipher.h"
#include "core/runtime/Log.h"
#include "core/runtime/TimeUtils.h"
#include "core/transfer/WriteBlock.h"

namespace nimbora {
namespace {

constexpr auto kUploadRetryPause = std::chrono::seconds(1);

}  // namespace

BlockBufferPool::Buffer fetchBlockContent(BlockTransfer& transfer, const HEHKeypair& keypair,
                                          std::uint32_t& length) {
    std::string plaintext;
    if (!transfer.getBlock(keypair, plaintext)) return nullptr;
    if (plaintext.size() > kBlockSize) {
        logWarning() << "A block holds " << plaintext.size() << " bytes, more than a block";
        return nullptr;
    }
    BlockBufferPool::Buffer buffer = BlockBufferPool::instance().acquire();
    std::memcpy(buffer.get(), plaintext.data(), plaintext.size());
    std::memset(buffer.get() + plaintext.size(), 0, kBlockSize - plaintext.size());
    length = static_cast<std::uint32_t>(plaintext.size());
    return buffer;
}

bool storeBlockContent(const std::uint8_t* data, std::uint64_t length, HEHKeypair& keypair,
                       std::uint64_t priority, BlockTransfer& transfer, int uploads) {
    HEHKeypair stored = keypair;
    if (writeBlock(data, length, stored, priority, true)) {
        keypair = stored;
        return true;
    }
    for (int attempt = 0; attempt < uploads; ++attempt) {
        if (attempt > 0) sleepFor(kUploadRetryPause);
        stored = keypair;
        if (transfer.encryptAndUploadNow(data, length, stored)) {
            keypair = stored;
            return true;
        }
    }
    return false;
}

bool storeDirtyBlock(BlockRecord& record, BlockTransfer& transfer, int uploads) {
    if (!storeBlockContent(record.blockBuffer.get(), record.length, record.keypair, kDataBlockPriority,
                           transfer, uploads))
        return false;
    record.dirty = false;
    record.hinted = true;
    return true;
}

void returnBlockBuffer(BlockRecord& record) {
    BlockBufferPool::instance().release(std::move(record.blockBuffer));
}

void returnCleanBuffers(VFSEntry& entry) {
    for (auto& [index, record] : entry.blockMap) {
        if (!record.dirty && record.blockBuffer) returnBlockBuffer(record);
    }
}

}  // namespace nimbora
