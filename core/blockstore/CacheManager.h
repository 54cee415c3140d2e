// A block store: byte strings ("blocks") kept as files under 64-hex-digit identifiers in a folder of
// its own (<cache folder>/"bks"/<name>), with two small in-memory caches in front of the files and
// an access record per block. The store named "cache" also keeps the index file "cacheConfig.dat",
// scores its blocks once an hour and evicts the lowest scores when the account's cache runs short.
// Every store counts the bytes of its block files into the configuration store's cache usage.
//
// Process-wide stores are reached through the accessors of CacheAccessors.h; the configuration
// store owns "config". Any operation may be called from any thread.
//
// Lock order, outermost first: freeSpaceLock_; saveLock_ or scoreUpdateLock_ (never both);
// a stripe lock; indexLock_; scoreListLock_; totalLock_; a memory cache's lock. The sync of puts
// and the read buffers take only their own locks. No store lock but freeSpaceLock_ is held while
// the store calls the configuration store, which calls freeSpace while it holds its own lock.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/blockstore/BlockMemoryCache.h"
#include "core/blockstore/BlockReadBuffers.h"
#include "core/blockstore/CacheFunction.h"
#include "core/blockstore/CacheIndexFile.h"
#include "core/blockstore/CacheMaintenance.h"
#include "core/blockstore/ExpirationRecord.h"
#include "core/blockstore/LocalTime.h"
#include "core/blockstore/StoreSync.h"

namespace nimbora {

inline constexpr std::uint16_t kBlockMemoryCacheCapacity = 128;
// The free-space check evicts when less room than this is left under the limit.
inline constexpr std::int64_t kMinFreeCacheSpace = 5 * 1024 * 1024;
// Eviction amount for limits above 10 GiB; smaller limits free a tenth of themselves.
inline constexpr std::uint64_t kLargeCacheEvictionAmount = 1024ull * 1024 * 1024;
inline constexpr std::uint64_t kLargeCacheLimit = 10 * kLargeCacheEvictionAmount;
// The "cache" store scores its blocks at most this often.
inline constexpr std::chrono::hours kScoreUpdateInterval{1};

// Bytes the free-space check evicts under `limit`: 1 GiB above 10 GiB, else limit x 0.1 truncated.
std::uint64_t freeSpaceAmount(std::uint64_t limit);

class CacheManager {
  public:
    using ScoreList = std::vector<std::pair<std::string, float>>;

    // Opens the store `name` (plain ASCII, e.g. "cache") in <cache folder>/"bks"/<name>, creating
    // the folder with its parents when it is missing. Loads no index. `clock` gives the local time
    // of access records and of the save and score gates; `sync` does the work of syncPuts.
    explicit CacheManager(std::string_view name, LocalClock clock = localTimeNow,
                          FileSystemSync sync = syncFileSystem);
    // Stops the maintenance thread, then runs a due score update. Block files stay.
    ~CacheManager();

    CacheManager(const CacheManager&) = delete;
    CacheManager& operator=(const CacheManager&) = delete;

    // Blocks. An identifier is 64 characters of "0123456789abcdefABCDEF", used as the file name
    // unchanged; any other text is refused.

    // Stores a block; true when it is stored or was present already. Empty data is refused. A
    // stored block outlives a crash of the process at once, a power loss once syncPuts has run.
    bool putBlock(const std::string& id, const std::string& data);
    bool putBlock(const std::string& id, BlockData data);
    // Makes every block put so far survive a power loss, with one sync of the file system that
    // holds the store (StoreSync.h). Called where the system acknowledges data that has no other
    // copy. False, logged, when the sync fails.
    bool syncPuts();
    // The block's data when found (emptyBlockId reads as empty data), shared with the memory
    // caches; null otherwise. A block file that fails its checksum is counted
    // ("CorruptedBlocksCount") and removed, and the call fails.
    BlockData getBlock(const std::string& id);
    // The same, copied into `data`; true when found.
    bool getBlock(const std::string& id, std::string& data);
    // Whether the block file exists (emptyBlockId always does). No lock, no memory cache.
    bool contains(const std::string& id) const;
    // Deletes a block; the size of the deleted file, 0 when nothing was deleted.
    std::uint64_t removeBlock(const std::string& id);
    // The names of all block files (regular files without an extension) below the folder; stops
    // early when the core shuts down.
    std::vector<std::string> listBlockIds() const;
    // <folder>/<id 1-2>/<id 3-4>/<id>; `id` must be a valid identifier.
    std::filesystem::path blockPath(const std::string& id) const;

    static std::uint32_t blockChecksum(const std::string& data);
    static bool verifyBlockChecksum(const std::uint8_t* buffer, std::size_t length);
    // Deletes `folder` when it is empty, then its parent when that is empty.
    static void removeEmptyFolders(const std::filesystem::path& folder);

    // Index and eviction.

    // Reads the index file, deletes temporaries left by earlier runs and counts every block file
    // into totalBytes and the account's cache usage; blocks without a record get a fresh one.
    void loadConfig();
    // Writes the index file ("cache" only), at most every 30 minutes unless forced.
    void saveConfig(bool force);
    // Evicts blocks from the lowest score up until more than `amount` bytes are freed (at most the
    // account's usage; 0 frees nothing), skipping blocks the "outgoing" store lists; then a forced save.
    void freeSpace(std::uint64_t amount);
    // Empties the store: scores every recorded block now, whatever the hourly schedule, then frees
    // as many bytes as the store holds (freeSpace), so blocks stored since the last score update go
    // too. Blocks the "outgoing" store lists stay.
    void clear();
    // The hourly score update of the "cache" store, on the caller's thread.
    void UpdateExpirationScores();
    void runUpdateExpirationScores();
    // Hands `function` to the store's maintenance thread and returns at once.
    void runCacheFunction(const CacheFunction& function);
    // What the maintenance thread runs for `function`.
    static void cacheThreadMain(CacheManager* store, const CacheFunction& function);
    // Blocks until the maintenance thread has nothing queued or running.
    void waitForMaintenance();
    // After the core stop: joins the maintenance thread unless a function still runs on it (see
    // CacheMaintenance::joinIfStopped). True when no thread is left.
    bool releaseStoppedMaintenance();

    // State, for the store's owners and tests.
    const std::string& name() const { return name_; }
    const std::filesystem::path& folder() const { return folder_; }
    std::uint64_t totalBytes() const;
    bool indexLoaded() const { return indexLoaded_.load(); }
    std::optional<ExpirationRecord> record(const std::string& id) const;
    ScoreList scoreList() const;
    ExpirationStats stats() const;

  private:
    static constexpr std::size_t kStripeCount = 256;

    // The free-space check (CacheFunction::CheckFreeSpace).
    void checkFreeSpace();
    // Hands the free-space check to the maintenance thread when it would evict.
    void requestFreeSpaceCheckWhenDue();
    // Hands the score update to the maintenance thread when an hour has passed since the last one
    // ("cache" only, once its index is loaded), as of `now`.
    void requestScoreUpdateWhenDue(LocalTime now);
    // Whether an hour has passed at `now` since the last score update (or the store's start).
    bool scoreUpdateDue(LocalTime now) const;
    void setLastScoreUpdate(LocalTime time);
    // Counts the block files of one stripe's first-level folders during loadConfig.
    void countStripe(std::size_t stripe, const std::vector<std::filesystem::path>& folders);
    // Counts the block files below `folder`, appending their names to `ids`, and deletes
    // temporaries left by earlier runs; returns the bytes.
    std::uint64_t countFolder(const std::filesystem::path& folder, std::vector<std::string>& ids);
    void insertMissingRecords(const std::vector<std::string>& ids);
    // Counts a read in the block's record; returns the time it used.
    LocalTime refreshRecord(const std::string& id);
    // Adds a signed amount to totalBytes_ (two's complement).
    void addTotal(std::int64_t amount);
    // Counts a signed amount for a block file of `stripe`, whose lock the caller holds.
    void countInStripe(std::size_t stripe, std::int64_t amount);
    bool stopRequested() const;
    // A unique tag for the next temporary block file.
    std::string nextTemporaryTag();

    const std::string name_;
    const bool keepsIndex_;  // the "cache" store: writes the index and scores its blocks
    const LocalClock clock_;

    BlockMemoryCache readCache_{kBlockMemoryCacheCapacity};   // blocks recently read from files
    BlockMemoryCache writeCache_{kBlockMemoryCacheCapacity};  // blocks recently given to putBlock
    ExpirationRecords records_;                               // guarded by indexLock_
    ScoreList scoreList_;  // guarded by scoreListLock_; descending score, last evicted first
    const std::filesystem::path folder_;
    std::uint64_t totalBytes_ = 0;  // guarded by totalLock_
    std::atomic<bool> indexLoaded_{false};
    ExpirationStats stats_;  // guarded by scoreUpdateLock_
    LocalTime lastSave_;     // guarded by saveLock_
    // Seconds of the local time of the last score update: written under scoreUpdateLock_, read
    // without it.
    std::atomic<LocalTime::rep> lastScoreUpdate_{0};

    mutable std::recursive_mutex indexLock_;
    std::recursive_mutex saveLock_;
    mutable std::recursive_mutex scoreUpdateLock_;
    mutable std::recursive_mutex totalLock_;
    mutable std::recursive_mutex scoreListLock_;
    std::recursive_mutex freeSpaceLock_;

    // Stripe locks keep the byte count exact while loadConfig counts the folder and puts and
    // removals go on: a stripe is the set of first-level folders whose two hex digits have one
    // value (either case). Moving a block file into place or deleting it, and the load's count of
    // that stripe, each happen under the stripe's lock. The load first takes back what was counted
    // in a stripe so far; then, while it has yet to count the stripe (stripeUncounted_), puts and
    // removals there leave the counting to it.
    std::array<std::mutex, kStripeCount> stripeLocks_;
    std::array<bool, kStripeCount> stripeUncounted_{};       // each guarded by its stripe lock
    std::array<std::uint64_t, kStripeCount> stripeBytes_{};  // each guarded by its stripe lock:
                                                             // counted since the last load began
    std::uint64_t strayBytes_ = 0;  // guarded by totalLock_: counted outside the stripes by the load

    const std::string temporaryToken_;  // names this object's temporary files
    std::atomic<std::uint64_t> temporaryCount_{0};
    const std::shared_ptr<BlockReadBuffers> readBuffers_;  // its own lock
    StoreSync sync_;

    CacheMaintenance maintenance_;  // last: its thread stops before the rest is destroyed
};

}  // namespace nimbora
