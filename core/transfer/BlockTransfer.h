// Single encrypted blocks between the local block stores and the server, and whole-file uploads.
//
// Every user of block transfers owns its own BlockTransfer (each read-ahead and upload worker,
// each open file of the drive, the mirror, the manifest loader); one thread uses it at a time.
// The server connection is leased from the process-wide pool on the first operation that needs
// it and given back when the transfer is destroyed.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/blockstore/BlockMemoryCache.h"
#include "core/blockstore/BlockResults.h"
#include "core/blockstore/HEHKeypair.h"
#include "core/session/ServerConnection.h"
#include "core/session/ServerConnectionLease.h"
#include "core/transfer/TransferPause.h"

namespace nimbora {

class CurrentCloudifyState;
class FileStat;
class ServerConnection;
class VirtualizeFileDoneWorkQueue;
struct VirtualizeResult;
template <class T>
class GlobalShutdownListenerRegistration;

using DoneQueueRegistration = GlobalShutdownListenerRegistration<VirtualizeFileDoneWorkQueue>;
using CloudifyStateRegistration = GlobalShutdownListenerRegistration<CurrentCloudifyState>;

// Block uploads ("PUT:" requests) in progress in the process; read without a lock by the count of
// pending core work, which must not take a read for an upload still to be done.
std::int32_t activeTransferCount();
// Block fetches ("GET:" requests) in progress in the process, read without a lock.
std::int32_t activeFetchCount();

// One file of BlockTransfer::virtualizeSmallFiles: what virtualizeFile takes, and its result.
struct SmallFileUpload {
    std::string path;
    std::shared_ptr<DoneQueueRegistration> doneQueue;
    std::shared_ptr<CloudifyStateRegistration> state;
    std::unique_ptr<VirtualizeResult> result;  // null when the file could not be uploaded
};

class BlockTransfer {
  public:
    // Sizes of the whole-file upload: one read fills a batch of up to eight blocks.
    static constexpr std::size_t kReadSize = 4194304;
    static constexpr std::size_t kBatchBlocks = 8;

    BlockTransfer();
    // Gives the connection, if one was taken, back to the idle pool.
    ~BlockTransfer();

    BlockTransfer(const BlockTransfer&) = delete;
    BlockTransfer& operator=(const BlockTransfer&) = delete;

    // The plaintext of a block: empty for the two reserved identifiers (nothing asked), else from
    // "cache", else fetched with "GET:", checked (SHA-256 of the ciphertext is the identifier, of
    // the plaintext the key), decrypted and cached. False, `out` untouched, when it cannot be had.
    bool getBlock(const HEHKeypair& keypair, std::string& out);
    // The same, shared with the memory caches of "cache" (no copy); `out` untouched on failure.
    bool getBlock(const HEHKeypair& keypair, BlockData& out);
    // The same with identifier and key as 64 hex digits each.
    bool getBlockByHexId(std::string_view hexId, std::string_view hexKey, std::string& out);
    // Only one fetch of a block is in flight in the process: these wait for a fetch of the same
    // block that is in flight and take its result, fetching themselves only when it failed.

    // For read-ahead: brings the block into "cache" unless it is there or a fetch of it is in
    // flight already (never waits for one). False when a fetch of its own failed.
    bool prefetchBlock(const HEHKeypair& keypair);

    // "PUT:" of a ciphertext; `plainLength` goes in the third field. True when the server said "OK".
    bool putBlock(const std::uint8_t* ciphertext, std::uint64_t length, std::uint64_t plainLength,
                  const std::array<std::uint8_t, kBlockIdSize>& blockId);

    // One "HAS:" for all keypairs: one character per keypair ("1" held, "0" not, "?" where the
    // reply was short, or the reply's characters spread over them); empty when `keypairs` is empty
    // (no request) or the reply was empty ("UNAUTHORIZED").
    std::string hasBlocks(std::span<const HEHKeypair> keypairs);

    // "PRE:" with the comma-joined hex identifiers; the reply is ignored.
    void sendFetchHint(std::string_view ids);

    // Encrypts a block into `keypair` and makes sure the server has it ("HAS:", then "PUT:" unless
    // the answer was "1"). A failed put is staged for the background uploader when
    // `stageOnFailure` is set (writeBlock with priority 0, then syncStagedBlocks), else reported
    // as false.
    bool encryptAndUpload(const std::uint8_t* data, std::uint64_t length, HEHKeypair& keypair,
                          bool stageOnFailure);
    bool encryptAndUploadNow(const std::uint8_t* data, std::uint64_t length, HEHKeypair& keypair) {
        return encryptAndUpload(data, length, keypair, false);
    }
    // Makes sure the server has a block already encrypted ("HAS:", then "PUT:" of its ciphertext
    // unless the answer was "1"); `plainLength` is its plaintext's length. True once it has.
    bool uploadEncrypted(const EncryptedBlock& block, std::uint64_t plainLength);

    // Uploads the file at `path` (UTF-8, "/" separators) for a cloudify job: skips a file found in
    // "ccache", posts progress to the job's done queue, stops when the folder is cancelled or the
    // core stops and waits while the folder is paused. A file that changes while it is read gives
    // no result. Null registrations mean no progress and no folder state. The result, or null.
    // While a batch goes to the server on the calling thread, the next read is encrypted on a
    // short-lived helper thread, joined before the call returns.
    std::unique_ptr<VirtualizeResult> virtualizeFile(const std::string& path,
                                                     const std::shared_ptr<DoneQueueRegistration>& doneQueue,
                                                     const std::shared_ptr<CloudifyStateRegistration>& state);

    // virtualizeFile for files of at most kSmallFileLimit bytes (one block), with the same
    // requests per file in the same order ("HAS:" and "PUT:" of the content, then of the block
    // list), but each of those four steps taken for all the files at once, their requests sent
    // together before the replies are read: the files share their round trips. A block that
    // several of the files hold is sent once. A file whose step fails or gets an answer other
    // than the usual goes through virtualizeFile on its own afterwards (which tries again after
    // pauses); a file that changed, or grew past the limit, too.
    void virtualizeSmallFiles(std::vector<SmallFileUpload>& files);
    static constexpr std::uint64_t kSmallFileLimit = 524288;

    // Uploads a local file for the mirror: waits until its size is stable, reads it again when it
    // changed meanwhile, stops when `stop` is set or the core stops. The block list falls back to
    // staging when its upload fails. The result (its text: keypair text ":" fingerprint), or null.
    std::unique_ptr<VirtualizeResult> resyncFile(const FileStat& file,
                                                 const std::shared_ptr<std::atomic<bool>>& stop);

    // While refused, a request that its connection would try again after a pause of a second
    // ("PUT:", a reconnect) is tried once: for callers that hold a lock others wait for. Returns
    // the setting it replaces.
    bool refuseRetryPauses(bool refused) { return std::exchange(retryPausesRefused_, refused); }

    // "<64 hex identifier>:<64 hex key>".
    static std::string keypairText(const HEHKeypair& keypair);

  private:
    class StopScope;

    // The leased connection, taken on first use. While it is held its pauses (the retry pauses
    // of "PUT:" among them) end early once stop_ or the core says stop.
    ServerConnection* connection();
    // ServerConnection::requestAll over the leased connection; `puts` counts its frames as block
    // uploads in progress for the call.
    std::vector<std::string> requestAll(const std::vector<ServerConnection::Frame>& frames, bool puts);

    ServerConnectionLease lease_;
    ServerConnection* connection_ = nullptr;  // borrowed from lease_; null until first use
    StopTest stop_;                           // the running upload's stop condition; empty otherwise
    bool retryPausesRefused_ = false;
};

}  // namespace nimbora
