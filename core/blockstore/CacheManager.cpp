/*
 * Stores blocks as files, publishes each one by moving a finished temporary into place, and reads
 * them back through two memory caches. A put or removal changes the file and its byte count under
 * the block's stripe lock, then reports to CacheUsage and updates the access record with that lock
 * released. Reads try memory first and otherwise check the file's checksum. Puts and reads also
 * test whether a free-space check or score update is due and leave that work to the maintenance
 * thread, which comes back through cacheThreadMain.
 */
#include "core/blockstore/CacheManager.h"

#include <cerrno>
#include <random>
#include <system_error>

#include "core/blockstore/BlockCipher.h"
#include "core/blockstore/BlockFile.h"
#include "core/blockstore/CacheUsage.h"
#include "core/blockstore/StoreFolderWalk.h"
#include "core/runtime/Analytics.h"
#include "core/runtime/CoreFolders.h"
#include "core/runtime/GlobalShutdownRegistry.h"
#include "core/runtime/Log.h"
#include "core/runtime/SafeSingleton.h"
#include "platform/files/DescriptorFiles.h"

#if defined(__SANITIZE_THREAD__)
#define NIMBORA_STORE_THREAD_CHECKER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define NIMBORA_STORE_THREAD_CHECKER 1
#endif
#endif
#ifdef NIMBORA_STORE_THREAD_CHECKER
#include <sanitizer/tsan_interface.h>
#endif

namespace nimbora {
namespace {

constexpr std::string_view kIndexStoreName = "cache";
// Read buffers kept for reuse: a few per reading thread, each large enough for a whole block.
constexpr std::size_t kKeptReadBuffers = 16;
constexpr std::size_t kLargestKeptReadBuffer = 2 * kBlockSize;

// Two 32-bit draws make 64 bits, written lowest digit first: 0x1f becomes "f1" and fourteen zeros.
// countFolder passes the token on to tell this object's temporaries from those of earlier runs.
std::string randomToken() {
    std::random_device source;
    const std::uint64_t value = (static_cast<std::uint64_t>(source()) << 32) ^ source();
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string token(16, '0');
    for (std::size_t i = 0; i < token.size(); ++i) token[i] = kDigits[(value >> (4 * i)) & 0xf];
    return token;
}

std::filesystem::path storeFolder(std::string_view name) {
    return cacheDataPath("bks") / std::filesystem::path(std::string(name));
}

// The thread checker keys a lock by its address and keeps a standard-library lock it never saw
// set up past the lock's end: a store made later at the same address (the stores of tests, one
// after another on the stack) would inherit this store's lock order and show cycles no store has.
// Each lock of the store is declared gone with it.
template <class... Locks>
void forgetStoreLocks([[maybe_unused]] Locks&... locks) {
#ifdef NIMBORA_STORE_THREAD_CHECKER
    (__tsan_mutex_destroy(&locks, 0), ...);
#endif
}

}  // namespace

// At exactly 10 GiB the tenth is 1 GiB, so both branches meet there. A limit of 500,000,000 bytes
// gives 50,000,000.
std::uint64_t freeSpaceAmount(std::uint64_t limit) {
    if (limit > kLargeCacheLimit) return kLargeCacheEvictionAmount;
    return static_cast<std::uint64_t>(static_cast<double>(limit) * 0.1);
}

CacheManager::CacheManager(std::string_view name, LocalClock clock, FileSystemSync sync)
    : name_(name),
      keepsIndex_(name == kIndexStoreName),
      clock_(std::move(clock)),
      folder_(storeFolder(name)),
      temporaryToken_(randomToken()),
      readBuffers_(BlockReadBuffers::create(kKeptReadBuffers, kLargestKeptReadBuffer)),
      sync_(folder_, sync),
      maintenance_([this](CacheFunction function) { cacheThreadMain(this, function); }) {
    const LocalTime now = clock_();
    // Both gates count from the opening, so an unforced save does nothing for the first 30 minutes
    // and no score update is due in the first hour.
    lastSave_ = now;
    setLastScoreUpdate(now);
    std::error_code error;
    if (!std::filesystem::is_directory(folder_, error)) {
        std::filesystem::create_directories(folder_, error);
        // Its blocks are plaintext: the owner alone may look in.
        if (!error) std::filesystem::permissions(folder_, std::filesystem::perms::owner_all, error);
        if (error)
            logError(LogCategory::Transfer)
                << "Cannot create block store folder " << folder_ << ": " << error.message();
    }
}

CacheManager::~CacheManager() {
    // The thread is ended first, so no maintenance function works on the store during the last
    // score update or the destruction of the members.
    maintenance_.stop();
    UpdateExpirationScores();
    forgetStoreLocks(indexLock_, saveLock_, scoreUpdateLock_, totalLock_, scoreListLock_, freeSpaceLock_);
    for (std::mutex& stripe : stripeLocks_) forgetStoreLocks(stripe);
}

std::filesystem::path CacheManager::blockPath(const std::string& id) const {
    return blockFilePath(folder_, id);
}

std::uint32_t CacheManager::blockChecksum(const std::string& data) {
    return nimbora::blockChecksum(data);
}

bool CacheManager::verifyBlockChecksum(const std::uint8_t* buffer, std::size_t length) {
    return nimbora::verifyBlockChecksum(buffer, length);
}

bool CacheManager::putBlock(const std::string& id, const std::string& data) {
    if (!isValidBlockId(id) || data.empty()) return false;
    return putBlock(id, std::make_shared<const std::string>(data));
}

bool CacheManager::putBlock(const std::string& id, BlockData data) {
    if (!isValidBlockId(id) || data == nullptr || data->empty()) return false;
    writeCache_.put(id, data);
    if (contains(id)) return true;

    requestFreeSpaceCheckWhenDue();
    const std::filesystem::path path = blockPath(id);
    // The slow write goes to a temporary outside the stripe lock; only the move below needs the
    // lock. Readers therefore find a whole file or none under the block's name.
    const std::filesystem::path temp = temporaryBlockPath(path, nextTemporaryTag());
    if (!writeTemporaryBlockFile(temp, *data)) return false;

    const std::int64_t fileSize = static_cast<std::int64_t>(data->size() + kBlockChecksumSize);
    const std::size_t stripe = *blockStripe(id);
    bool counted = false;
    {
        std::lock_guard stripeGuard(stripeLocks_[stripe]);
        const BlockWriteResult moved = moveBlockFileIntoPlace(temp, path);
        if (moved == BlockWriteResult::Failed) return false;
        // The winning put, or a load, accounts for that file; counting it here too would double
        // its bytes.
        if (moved == BlockWriteResult::AlreadyPresent) return true;  // another put of the same block won
        // While a load has yet to count this stripe, its walk will find the moved file and add its
        // size, so adding it here would count it twice.
        counted = !stripeUncounted_[stripe];
        if (counted) countInStripe(stripe, fileSize);
    }
    sync_.notePut();
    // Called with the stripe lock released: the configuration store may be holding its own lock in
    // freeSpace, which needs stripe locks through removeBlock, and the two threads would wait for
    // each other.
    if (counted) SafeSingleton<CacheUsage>::instance()->addCacheUsage(fileSize);
    countUsage("BlocksPutInCacheCount");
    const LocalTime now = clock_();
    {
        std::lock_guard index(indexLock_);
        records_.insert_or_assign(id, ExpirationRecord::fresh(now));
    }
    requestScoreUpdateWhenDue(now);
    return true;
}

bool CacheManager::syncPuts() {
    return sync_.syncPuts();
}

BlockData CacheManager::getBlock(const std::string& id) {
    // The empty block needs no file: putBlock refuses empty data, yet this identifier still reads
    // as a shared empty string.
    if (id == emptyBlockId()) {
        static const BlockData empty = std::make_shared<const std::string>();
        return empty;
    }
    if (!isValidBlockId(id)) return nullptr;

    BlockData data = readCache_.get(id);
    if (data == nullptr) data = writeCache_.get(id);
    if (data != nullptr) {
        countUsage("BlocksReadFromMemoryCount");
    } else {
        const std::filesystem::path path = blockPath(id);
        std::unique_ptr<std::string> buffer = readBuffers_->take();
        const BlockReadResult result = readBlockFile(path, *buffer);
        if (result != BlockReadResult::Read) readBuffers_->giveBack(std::move(buffer));
        switch (result) {
            case BlockReadResult::Read:
                break;
            case BlockReadResult::Missing: {
                std::lock_guard index(indexLock_);
                std::error_code error;
                // A put moves its file before it inserts the record under indexLock_. Checked
                // under that lock, the file is either visible here and the record stays, or the
                // put inserts its record after this erase.
                if (!std::filesystem::exists(path, error)) records_.erase(id);
                return nullptr;
            }
            case BlockReadResult::Unreadable:
                return nullptr;
            case BlockReadResult::Corrupt:
                countUsage("CorruptedBlocksCount");
                logWarning(LogCategory::Transfer)
                    << "Block " << id << " in store " << name_ << " fails its checksum; removed";
                // No lock is held here, since removeBlock takes the stripe lock and indexLock_
                // itself; it also takes the bytes off the counts.
                removeBlock(id);
                return nullptr;
        }
        countUsage("BlocksReadFromCacheCount");
        data = readBuffers_->share(std::move(buffer));
        readCache_.put(id, data);
    }
    requestScoreUpdateWhenDue(refreshRecord(id));
    return data;
}

bool CacheManager::getBlock(const std::string& id, std::string& data) {
    const BlockData found = getBlock(id);
    if (found == nullptr) return false;
    data = *found;
    return true;
}

LocalTime CacheManager::refreshRecord(const std::string& id) {
    const LocalTime now = clock_();
    std::lock_guard index(indexLock_);
    // A block without a record gets a fresh one and this read adds no hit; a read that finds a
    // record adds one and moves lastAccess.
    const auto [it, inserted] = records_.try_emplace(id, ExpirationRecord::fresh(now));
    if (!inserted) {
        ++it->second.hits;
        it->second.lastAccess = now;
    }
    return now;
}

bool CacheManager::contains(const std::string& id) const {
    if (id == emptyBlockId()) return true;
    if (!isValidBlockId(id)) return false;
    ItemStatus status;
    return statusOf(blockPath(id), status, Links::kFollowed);
}

std::uint64_t CacheManager::removeBlock(const std::string& id) {
    if (!isValidBlockId(id)) return 0;
    const std::filesystem::path path = blockPath(id);
    const std::size_t stripe = *blockStripe(id);
    std::uint64_t size = 0;
    bool deleted = false;
    bool counted = false;
    {
        std::lock_guard stripeGuard(stripeLocks_[stripe]);
        ItemStatus status;
        // Taken before the deletion, when the size can still be read. The stripe lock keeps this
        // store's puts and removals of the block out between the two steps.
        if (!statusOf(path, status, Links::kFollowed)) return 0;
        if (removeAt(path, RemoveKind::kNonFolder)) {
            deleted = true;
            size = status.size;
            counted = !stripeUncounted_[stripe];
            if (counted) countInStripe(stripe, -static_cast<std::int64_t>(size));
        } else if (errno != ENOENT) {
            // Any failure but a vanished file leaves the counts, caches and record as they were. A
            // vanished file falls through, so its empty folders are still tidied.
            return 0;
        }
    }
    removeEmptyFolders(path.parent_path());
    if (!deleted) return 0;
    if (counted) SafeSingleton<CacheUsage>::instance()->addCacheUsage(-static_cast<std::int64_t>(size));
    readCache_.erase(id);
    writeCache_.erase(id);
    {
        std::lock_guard index(indexLock_);
        records_.erase(id);
    }
    // Not forced, so a run of removals writes the index at most once in 30 minutes; freeSpace
    // forces a save at its end.
    saveConfig(false);
    return size;
}

void CacheManager::removeEmptyFolders(const std::filesystem::path& folder) {
    // rmdir refuses a folder that is not empty, so a put filling it meanwhile keeps it.
    if (!removeAt(folder, RemoveKind::kEmptyFolder) && errno != ENOENT) return;
    // For an identifier starting "abcd" this is the folder "ab", after "ab/cd" above. When another
    // removal has already taken "ab/cd", ENOENT lets this step still run.
    removeAt(folder.parent_path(), RemoveKind::kEmptyFolder);
}

std::vector<std::string> CacheManager::listBlockIds() const {
    std::vector<std::string> ids;
    forEachFileBelow(folder_, [&ids](const std::filesystem::directory_entry& entry) {
        if (isShuttingDown()) return false;
        const std::filesystem::path name = entry.path().filename();
        if (isBlockFileName(name)) ids.push_back(name.string());
        return true;
    });
    return ids;
}

std::uint64_t CacheManager::totalBytes() const {
    std::lock_guard total(totalLock_);
    return totalBytes_;
}

void CacheManager::addTotal(std::int64_t amount) {
    std::lock_guard total(totalLock_);
    // A negative amount wraps: 100 plus the unsigned form of -5 (2^64 - 5) gives 95.
    totalBytes_ += static_cast<std::uint64_t>(amount);
}

void CacheManager::countInStripe(std::size_t stripe, std::int64_t amount) {
    stripeBytes_[stripe] += static_cast<std::uint64_t>(amount);
    addTotal(amount);
}

std::optional<ExpirationRecord> CacheManager::record(const std::string& id) const {
    std::lock_guard index(indexLock_);
    const auto it = records_.find(id);
    if (it == records_.end()) return std::nullopt;
    return it->second;
}

std::string CacheManager::nextTemporaryTag() {
    // The atomic counter gives concurrent puts different tags, as in token-0 and token-1, so no
    // two write the same temporary.
    return temporaryToken_ + "-" + std::to_string(temporaryCount_.fetch_add(1));
}

void CacheManager::runCacheFunction(const CacheFunction& function) {
    // Only the store with an index has scores: elsewhere the request would wake the thread for nothing.
    if (function == CacheFunction::UpdateScores && !keepsIndex_) return;
    maintenance_.request(function);
}

// Puts and reads come by the thousand per second: the thread is woken only when the function it
// would run has something to do.
void CacheManager::requestFreeSpaceCheckWhenDue() {
    CacheUsage* usage = SafeSingleton<CacheUsage>::instance();
    // A limit of 0 means no limit. checkFreeSpace repeats both tests, because usage can change
    // before the thread gets to it.
    if (usage->getCacheSizeLimit() == 0 || usage->getFreeCacheSpace() >= kMinFreeCacheSpace) return;
    runCacheFunction(CacheFunction::CheckFreeSpace);
}

void CacheManager::requestScoreUpdateWhenDue(LocalTime now) {
    if (keepsIndex_ && indexLoaded_ && scoreUpdateDue(now)) runCacheFunction(CacheFunction::UpdateScores);
}

bool CacheManager::scoreUpdateDue(LocalTime now) const {
    // Compares in seconds: after an update at 10:00:00, 10:59:59 is not due and 11:00:00 is.
    return now - LocalTime(std::chrono::seconds(lastScoreUpdate_.load())) >= kScoreUpdateInterval;
}

void CacheManager::setLastScoreUpdate(LocalTime time) {
    lastScoreUpdate_.store(time.time_since_epoch().count());
}

void CacheManager::cacheThreadMain(CacheManager* store, const CacheFunction& function) {
    switch (function) {
        case CacheFunction::LoadConfig:
            store->loadConfig();
            break;
        case CacheFunction::CheckFreeSpace:
            store->checkFreeSpace();
            break;
        case CacheFunction::UpdateScores:
            store->UpdateExpirationScores();
            break;
    }
}

void CacheManager::waitForMaintenance() {
    maintenance_.waitUntilIdle();
}

bool CacheManager::releaseStoppedMaintenance() {
    return maintenance_.joinIfStopped();
}

}  // namespace nimbora
