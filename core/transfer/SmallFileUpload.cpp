// BlockTransfer::virtualizeSmallFiles: files of at most one block uploaded together, four steps
// for all of them at once, each step's requests sent before its replies are read.
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/blockstore/BlockCipher.h"
#include "core/blockstore/CacheAccessors.h"
#include "core/blockstore/CacheManager.h"
#include "core/runtime/Analytics.h"
#include "core/runtime/FileStat.h"
#include "core/runtime/Hex.h"
#include "core/runtime/PathText.h"
#include "core/transfer/BlockTransfer.h"
#include "core/transfer/CurrentCloudifyState.h"
#include "core/transfer/LocalFileReading.h"
#include "core/transfer/VirtualizeFileData.h"
#include "core/transfer/VirtualizeFileDoneWorkQueue.h"

namespace nimbora {
namespace {

static_assert(BlockTransfer::kSmallFileLimit == kBlockSize);

// Where a file of the group stands.
enum class SmallFileState { kRunning, kSettled, kAlone };

struct SmallFile {
    SmallFileUpload* upload = nullptr;
    SmallFileState state = SmallFileState::kRunning;
    std::string fileId;  // its name in "ccache"
    std::uint64_t size = 0;
    bool known = false;                       // its block list came from "ccache"
    std::unique_ptr<EncryptedBlock> content;  // null for an empty or a known file
    std::uint32_t plainLength = 0;
    std::unique_ptr<VirtualizeResult> result;
    std::unique_ptr<EncryptedBlock> list;  // the block list, encrypted
};

bool cancelled(const SmallFileUpload& upload) {
    return upload.state && upload.state->get()->get() == CurrentCloudifyState::Cancelled;
}

// While the file's folder is paused: the job hears of the pause and of the resume.
void waitWhilePaused(const SmallFileUpload& upload) {
    if (!upload.state || upload.state->get()->get() != CurrentCloudifyState::Paused) return;
    postProgress(upload.doneQueue, VirtualizeFileData::kPaused);
    upload.state->get()->waitWhile(CurrentCloudifyState::Paused);
    postProgress(upload.doneQueue, VirtualizeFileData::kResumed);
}

// Opens, reads and encrypts the file, or finds its block list in "ccache"; settles a file that
// changed or was cancelled, and leaves to virtualizeFile one it cannot take.
void prepare(SmallFile& file) {
    const std::filesystem::path localPath = toWidePath(file.upload->path);
    FilePtr handle = openRegularFile(localPath);
    const std::optional<ContentStamp> opened = handle ? contentStamp(handle.get()) : std::nullopt;
    if (!opened || opened->size > BlockTransfer::kSmallFileLimit) {
        file.state = SmallFileState::kAlone;
        return;
    }
    file.size = opened->size;
    file.result = std::make_unique<VirtualizeResult>();
    VirtualizeResult& result = *file.result;
    result.blockCount = file.size > 0 ? 1 : 0;
    result.blockList = std::make_unique<std::uint8_t[]>(std::size_t{result.blockCount} * kKeypairRecordSize);
    const std::size_t listLength = std::size_t{result.blockCount} * kKeypairRecordSize;

    file.fileId = uploadedFileIdentifier(FileStat(localPath), file.upload->path);
    std::string record;
    file.known = cloudifiedFileCache()->getBlock(file.fileId, record);
    if (file.known && record.size() >= kKeypairRecordSize + listLength) {
        std::memcpy(&result.contentKeypair, record.data(), kKeypairRecordSize);
        std::memcpy(result.blockList.get(), record.data() + kKeypairRecordSize, listLength);
    } else {
        if (file.known) cloudifiedFileCache()->removeBlock(file.fileId);  // too short: rebuilt
        file.known = false;
        result.byteTotal = file.size;
        // One byte more than the size: a file that grew since it was opened shows it.
        std::string bytes(file.size + 1, '\0');
        const std::size_t read = std::fread(bytes.data(), 1, bytes.size(), handle.get());
        if (std::ferror(handle.get())) {
            file.state = SmallFileState::kAlone;
            return;
        }
        if (read != file.size || contentStamp(handle.get()) != opened || cancelled(*file.upload)) {
            file.result.reset();
            file.state = SmallFileState::kSettled;
            return;
        }
        if (read > 0) {
            file.content = encryptBlock(reinterpret_cast<const std::uint8_t*>(bytes.data()), read);
            file.plainLength = static_cast<std::uint32_t>(read);
            result.byteTotal += file.content->ciphertextLength;
            std::memcpy(result.blockList.get(), &file.content->keypair, kKeypairRecordSize);
        }
    }
    file.list = encryptBlock(result.blockList.get(), listLength);
    result.contentKeypair = file.list->keypair;
}

// "HAS:" of each file's block (of `block`), then "PUT:" of each block the server lacks, once per
// identifier. A file whose request failed or whose answer was not "0" or "1" is left to
// virtualizeFile. `uploaded` runs for each file whose block the server now holds.
template <class BlockOf, class Uploaded>
void sendBlocks(
    std::vector<SmallFile>& files, BlockOf block,
    const std::function<std::vector<std::string>(const std::vector<ServerConnection::Frame>&, bool)>& request,
    Uploaded uploaded) {
    std::vector<ServerConnection::Frame> frames;
    std::vector<SmallFile*> asked;
    for (SmallFile& file : files) {
        if (file.state != SmallFileState::kRunning || block(file) == nullptr) continue;
        frames.push_back({"HAS:" + hexEncode(block(file)->keypair.blockId), std::nullopt});
        asked.push_back(&file);
        countUsage("HasCount");
    }
    const std::vector<std::string> answers = request(frames, false);
    // The files waiting for each identifier's "PUT:", the first of them sends it.
    std::map<std::string, std::vector<SmallFile*>> missing;
    std::vector<std::string> order;
    for (std::size_t i = 0; i < asked.size(); ++i) {
        SmallFile& file = *asked[i];
        if (answers[i] != "0" && answers[i] != "1") {
            file.state = SmallFileState::kAlone;
            continue;
        }
        if (answers[i] == "1") {
            countUsage("BlockCacheHitCount");
            uploaded(file);
            continue;
        }
        countUsage("BlockCacheMissCount");
        const std::string id = hexEncode(block(file)->keypair.blockId);
        std::vector<SmallFile*>& waiting = missing[id];
        if (waiting.empty()) order.push_back(id);
        waiting.push_back(&file);
    }
    frames.clear();
    for (const std::string& id : order) {
        const SmallFile& first = *missing[id].front();
        const EncryptedBlock& sent = *block(first);
        const std::uint64_t plainLength = &sent == first.content.get()
                                              ? first.plainLength
                                              : std::uint64_t{first.result->blockCount} * kKeypairRecordSize;
        frames.push_back(
            {"PUT:" + id + ":" + std::to_string(sent.ciphertextLength) + ":" + std::to_string(plainLength) +
                 "\n",
             std::string_view(reinterpret_cast<const char*>(sent.ciphertext.get()), sent.ciphertextLength)});
        countUsage("PutCount");
    }
    const std::vector<std::string> replies = request(frames, true);
    for (std::size_t i = 0; i < order.size(); ++i) {
        for (SmallFile* file : missing[order[i]]) {
            if (replies[i] == "OK") {
                uploaded(*file);
            } else {
                file->state = SmallFileState::kAlone;
            }
        }
    }
}

}  // namespace

void BlockTransfer::virtualizeSmallFiles(std::vector<SmallFileUpload>& uploads) {
    std::vector<SmallFile> files(uploads.size());
    for (std::size_t i = 0; i < uploads.size(); ++i) {
        files[i].upload = &uploads[i];
        prepare(files[i]);
    }
    const auto request = [this](const std::vector<ServerConnection::Frame>& frames, bool puts) {
        return requestAll(frames, puts);
    };
    sendBlocks(
        files, [](const SmallFile& file) { return file.content.get(); }, request,
        [](SmallFile& file) { file.result->serverByteTotal += file.content->ciphertextLength; });
    for (SmallFile& file : files) {
        if (file.state != SmallFileState::kRunning) continue;
        waitWhilePaused(*file.upload);
        if (cancelled(*file.upload)) {
            file.result.reset();
            file.state = SmallFileState::kSettled;
        }
    }
    sendBlocks(
        files, [](const SmallFile& file) { return file.list.get(); }, request,
        [](SmallFile& file) { file.state = SmallFileState::kSettled; });

    for (SmallFile& file : files) {
        SmallFileUpload& upload = *file.upload;
        if (file.state == SmallFileState::kAlone) {
            upload.result = virtualizeFile(upload.path, upload.doneQueue, upload.state);
            continue;
        }
        if (!file.result) continue;
        // What virtualizeFile reports as it goes: the content's bytes, once the file is done.
        if (file.known || file.content) {
            postProgress(upload.doneQueue, VirtualizeFileData::kBytesDone,
                         file.known ? file.size : file.plainLength);
        }
        const std::size_t listLength = std::size_t{file.result->blockCount} * kKeypairRecordSize;
        std::string value(reinterpret_cast<const char*>(&file.result->contentKeypair), kKeypairRecordSize);
        value.append(reinterpret_cast<const char*>(file.result->blockList.get()), listLength);
        cloudifiedFileCache()->putBlock(file.fileId,
                                        value);  // without it the next upload reads the file again
        upload.result = std::move(file.result);
    }
}

}  // namespace nimbora
