// Files put into the local service for the tree tests: random content cut into 512 KiB blocks,
// each uploaded with BlockTransfer, and the block list naming them uploaded as a block of its own.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#include "core/runtime/Hex.h"
#include "core/transfer/BlockTransfer.h"

namespace nimbora::test {

inline constexpr std::size_t kCloudBlock = 512 * 1024;

inline std::string randomBytes(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    return bytes;
}

// A file's content uploaded with BlockTransfer, cut into blocks, and its block list.
struct CloudFile {
    std::string content;
    std::string list;  // 65-byte records
    std::string listId;
    std::string listKey;
    HEHKeypair listKeypair;
};

inline std::string uploadBlock(const std::string& bytes, HEHKeypair& keypair) {
    BlockTransfer transfer;
    EXPECT_TRUE(transfer.encryptAndUploadNow(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                             bytes.size(), keypair));
    return std::string(reinterpret_cast<const char*>(&keypair), kKeypairRecordSize);
}

// `extraListBytes` are appended to the block list before it is uploaded.
inline CloudFile uploadFile(const std::string& content, const std::string& extraListBytes = "") {
    CloudFile file{content, {}, {}, {}, {}};
    for (std::size_t offset = 0; offset < content.size(); offset += kCloudBlock) {
        HEHKeypair keypair;
        file.list += uploadBlock(content.substr(offset, kCloudBlock), keypair);
    }
    file.list += extraListBytes;
    uploadBlock(file.list, file.listKeypair);
    file.listId = hexEncode(file.listKeypair.blockId);
    file.listKey = hexEncode(file.listKeypair.key);
    return file;
}

}  // namespace nimbora::test
