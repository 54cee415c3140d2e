#include "core/transfer/CloudWriter.h"

#include <algorithm>
#include <boost/lexical_cast.hpp>
#include <chrono>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <system_error>

#include "core/blockstore/BlockFile.h"
#include "core/blockstore/CacheAccessors.h"
#include "core/blockstore/CacheManager.h"
#include "core/runtime/Analytics.h"
#include "core/runtime/GlobalShutdownRegistry.h"
#include "core/runtime/Hex.h"
#include "core/runtime/Log.h"
#include "core/runtime/LoginState.h"
#include "core/runtime/SafeSingleton.h"
#include "core/transfer/BlockTransfer.h"
#include "core/transfer/KeptCiphertexts.h"

namespace nimbora {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kUploadRetryPause{1000};
// A staged block that cannot be read is tried again after this pause, doubled per failure.
constexpr milliseconds kReadRetryFirstPause{1000};
constexpr milliseconds kReadRetryLongestPause{60000};
// Queue priority of a block waiting for its next read attempt: after every other block.
constexpr std::uint64_t kDeferredPriority = std::numeric_limits<std::uint64_t>::max();
// How long a worker that popped such a block before its time naps before queueing it again.
constexpr milliseconds kDeferredNap{100};

// The recovery pass runs once per process, in the first worker that gets there.
struct Recovery {
    std::mutex mutex;
    bool claimed = false;  // guarded by mutex
};

Recovery& recovery() {
    static Recovery* const state = new Recovery();  // never destroyed: workers are detached
    return *state;
}

bool claimRecovery() {
    Recovery& state = recovery();
    std::lock_guard lock(state.mutex);
    if (state.claimed) return false;
    state.claimed = true;
    return true;
}

// Drops an "outgoing" record. The store refuses names that are not identifiers, so a stray file
// of that kind is removed where the store's layout would keep it.
void removeRecord(CacheManager& outgoing, const std::string& name) {
    if (isValidBlockId(name)) {
        outgoing.removeBlock(name);
        return;
    }
    if (name.size() < 4) return;
    std::error_code error;
    std::filesystem::remove(blockFilePath(outgoing.folder(), name), error);
}

// Staged blocks whose file is there but could not be read, with when each may be read again.
// Their queue entries wait behind every other block meanwhile, so no worker sleeps on them while
// other blocks are queued. Shared by the workers; never destroyed.
class ReadRetries {
  public:
    static ReadRetries& instance() {
        static ReadRetries* const retries = new ReadRetries();
        return *retries;
    }

    // Time left before `id` may be read again; zero when it is due or never failed.
    milliseconds timeLeft(const std::string& id) {
        std::lock_guard lock(mutex_);
        const auto entry = entries_.find(id);
        if (entry == entries_.end()) return milliseconds{0};
        return std::max(milliseconds{0},
                        std::chrono::duration_cast<milliseconds>(entry->second.due - Clock::now()));
    }

    // Records a failed read; the pause before the next one, doubled per failure in a row.
    milliseconds failed(const std::string& id) {
        std::lock_guard lock(mutex_);
        Entry& entry = entries_[id];
        const milliseconds pause =
            std::min(kReadRetryFirstPause * (1 << std::min(entry.failures, 6)), kReadRetryLongestPause);
        ++entry.failures;
        entry.due = Clock::now() + pause;
        return pause;
    }

    void forget(const std::string& id) {
        std::lock_guard lock(mutex_);
        entries_.erase(id);
    }

  private:
    using Clock = std::chrono::steady_clock;
    struct Entry {
        int failures = 0;
        Clock::time_point due;
    };
    std::mutex mutex_;
    std::map<std::string, Entry> entries_;  // guarded by mutex_
};

// Staged blocks whose kept ciphertext a worker took for its upload. Another queue entry of such a
// block (the recovery pass queues every record again) finds no ciphertext and, when "cache" no
// longer holds the plaintext, no block either: it leaves the block to that worker, which keeps the
// ciphertext and queues the block again if its upload fails, instead of dropping it as lost.
// Shared by the workers; never destroyed.
class KeptUploadsInFlight {
  public:
    static KeptUploadsInFlight& instance() {
        static KeptUploadsInFlight* const inFlight = new KeptUploadsInFlight();
        return *inFlight;
    }

    // Takes the kept ciphertext of `id` and, when there was one, marks the block in flight in the
    // same step, so no other worker sees it neither kept nor in flight.
    KeptCiphertext take(KeptCiphertexts& kept, const HEHKeypair& item, const std::string& id) {
        std::lock_guard lock(mutex_);
        KeptCiphertext taken = kept.take(item.blockId);
        if (taken.block) ids_.insert(id);
        return taken;
    }

    // Ends the upload of `id`; a failed one has kept its ciphertext again before. Another worker
    // may have taken that ciphertext again meanwhile: its upload stays marked.
    void done(const std::string& id) {
        std::lock_guard lock(mutex_);
        if (const auto found = ids_.find(id); found != ids_.end()) ids_.erase(found);
    }

    bool keptOrInFlight(KeptCiphertexts& kept, const HEHKeypair& item, const std::string& id) {
        std::lock_guard lock(mutex_);
        return ids_.contains(id) || kept.contains(item.blockId);
    }

  private:
    std::mutex mutex_;
    std::multiset<std::string> ids_;  // one per upload in flight; guarded by mutex_
};

// Uploads the staged blocks popped from the queue with one transfer (and so one connection).
class StagedBlockUploader {
  public:
    explicit StagedBlockUploader(CloudWriter& writer) : writer_(writer) {}

    void upload(const std::shared_ptr<HEHKeypair>& item) {
        const std::string id = hexEncode(item->blockId);
        if (const milliseconds left = retries_.timeLeft(id); left.count() > 0) {
            // Popped only when nothing else waits: a short nap, then back behind what comes.
            pauseUnlessStopped(std::min(left, kDeferredNap), {});
            writer_.enqueue(item, kDeferredPriority);
            return;
        }
        if (KeptCiphertext kept = inFlight_.take(ciphertexts_, *item, id); kept.block) {
            uploadKept(item, id, std::move(kept));
            inFlight_.done(id);
            return;
        }
        const BlockData plain = cache_->getBlock(id);
        if (plain == nullptr) {
            handleUnreadable(item, id);
            return;
        }
        retries_.forget(id);
        HEHKeypair produced = *item;  // keeps `id` unless the block was encrypted
        const bool uploaded = transfer_.encryptAndUploadNow(
            reinterpret_cast<const std::uint8_t*>(plain->data()), plain->size(), produced);
        if (hexEncode(produced.blockId) != id) {
            // The cached plaintext no longer encrypts to `id`: nothing will ever upload it under that name.
            reportLost(id, "no longer encrypts to its identifier");
            return;
        }
        if (uploaded) {
            outgoing_->removeBlock(id);
            cache_->removeBlock(id);
            return;
        }
        pauseUnlessStopped(kUploadRetryPause, {});
        writer_.enqueue(item, 0);
    }

  private:
    // The upload of a block whose ciphertext writeBlock kept: no read of the staged plaintext and
    // no encryption. A block no longer listed in "outgoing" went up meanwhile through another
    // queue entry of the same block.
    void uploadKept(const std::shared_ptr<HEHKeypair>& item, const std::string& id, KeptCiphertext kept) {
        retries_.forget(id);
        if (!outgoing_->contains(id)) return;
        if (transfer_.uploadEncrypted(*kept.block, kept.plainLength)) {
            outgoing_->removeBlock(id);
            cache_->removeBlock(id);
            return;
        }
        ciphertexts_.keep(std::move(kept));
        pauseUnlessStopped(kUploadRetryPause, {});
        writer_.enqueue(item, 0);
    }

    void handleUnreadable(const std::shared_ptr<HEHKeypair>& item, const std::string& id) {
        if (cache_->contains(id)) {
            // The file is there but could not be read: keep the record and try again later.
            const milliseconds pause = retries_.failed(id);
            logWarning(LogCategory::Transfer)
                << "Staged block " << id << " cannot be read; retrying in " << pause.count() << " ms";
            writer_.enqueue(item, kDeferredPriority);
            return;
        }
        retries_.forget(id);
        // Another worker is uploading its kept ciphertext, or failed to and queued it again. Asked
        // before "outgoing": an upload that ends in between has dropped the record by then.
        if (inFlight_.keptOrInFlight(ciphertexts_, *item, id)) return;
        // Not listed any more: uploaded meanwhile through another queue entry of the same block.
        if (!outgoing_->contains(id)) return;
        // Gone (never stored, or removed as corrupt): the block can no longer be uploaded.
        reportLost(id, "is missing from the block cache");
    }

    // Counts and logs a staged block that can no longer be uploaded, and drops its record.
    void reportLost(const std::string& id, const char* why) {
        SafeSingleton<Analytics>::instance()->addToCounter(kLostStagedBlockCounter, 1);
        logError(LogCategory::Transfer) << "Staged block " << id << " " << why << "; its upload is given up";
        outgoing_->removeBlock(id);
    }

    CloudWriter& writer_;
    CacheManager* const cache_ = blockCache();
    CacheManager* const outgoing_ = outgoingCache();
    ReadRetries& retries_ = ReadRetries::instance();
    KeptCiphertexts& ciphertexts_ = KeptCiphertexts::instance();
    KeptUploadsInFlight& inFlight_ = KeptUploadsInFlight::instance();
    BlockTransfer transfer_;
};

}  // namespace

void requeueOutgoingBlocks(CloudWriter& writer) {
    CacheManager* outgoing = outgoingCache();
    for (const std::string& name : outgoing->listBlockIds()) {
        if (isShuttingDown()) return;
        if (!isValidBlockId(name)) {
            removeRecord(*outgoing, name);
            continue;
        }
        auto keypair = std::make_shared<HEHKeypair>();
        hexDecode(name, keypair->blockId);
        std::string value;
        if (!outgoing->getBlock(name, value)) {
            // A record that failed its checksum is gone already (the store removes it). One that
            // is still there could not be read for now: it keeps protecting its staged block, which
            // waits behind every other block; its upload reads the staged plaintext again later.
            if (outgoing->contains(name)) {
                logWarning(LogCategory::Transfer)
                    << "Outgoing record " << name << " cannot be read now; its block is kept and "
                    << "queued behind the others";
                writer.enqueue(std::move(keypair), kDeferredPriority);
            }
            continue;
        }
        // Damaged: empty, or not a decimal number within 64 bits.
        std::uint64_t priority = 0;
        if (value.empty() || !boost::conversion::try_lexical_convert(value, priority)) {
            removeRecord(*outgoing, name);
            continue;
        }
        writer.enqueue(std::move(keypair), priority);
    }
}

void CloudWriter::run() {
    const std::shared_ptr<LoginState> login = loginStateRegistration()->get();
    while (!login->waitForLogin(std::chrono::seconds(1)) && !isShuttingDown()) {
    }
    if (isShuttingDown()) return;

    const bool recover = claimRecovery();
    StagedBlockUploader uploader(*this);
    if (recover) {
        requeueOutgoingBlocks(*this);
        if (isShuttingDown()) return;
    }
    std::shared_ptr<HEHKeypair> item;
    while (pop(item, true)) {
        uploader.upload(item);
        item.reset();
    }
}

}  // namespace nimbora
