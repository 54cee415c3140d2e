// The index, byte count, scores and eviction of a block store.
#include <algorithm>
#include <system_error>
#include <unordered_set>

#include "core/blockstore/BlockFile.h"
#include "core/blockstore/CacheAccessors.h"
#include "core/blockstore/CacheManager.h"
#include "core/blockstore/CacheUsage.h"
#include "core/blockstore/StoreFolderWalk.h"
#include "core/runtime/Analytics.h"
#include "core/runtime/FileHelpers.h"
#include "core/runtime/GlobalShutdownRegistry.h"
#include "core/runtime/Log.h"
#include "core/runtime/SafeSingleton.h"
#include "platform/files/SystemError.h"

namespace nimbora {
namespace {

constexpr std::chrono::minutes kSaveInterval{30};
// writeFileAtomically writes the index to "<index>.tmp-XXXXXX" first.
constexpr std::string_view kIndexTemporaryMark = ".tmp-";

float wholeSecondsSince(LocalTime from, LocalTime now) {
    return static_cast<float>(static_cast<std::int32_t>((now - from).count()));
}

// Walks the outgoing store's folder, so callers fetch the set before they take indexLock_ and do
// not hold up puts and reads meanwhile.
std::unordered_set<std::string> idsWaitingForUpload() {
    std::vector<std::string> listed = outgoingCache()->listBlockIds();
    return {std::make_move_iterator(listed.begin()), std::make_move_iterator(listed.end())};
}

// freeSpace pops from the back, so the lowest score has to come last.
void sortByDescendingScore(CacheManager::ScoreList& list) {
    std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
}

// Scores every record but those of `waiting` as of `now` (each record keeps its new score) and lists
// them highest first; `stats` receives the means and maxima the scores are relative to. `records`
// must not be empty.
CacheManager::ScoreList scoreRecords(ExpirationRecords& records,
                                     const std::unordered_set<std::string>& waiting, LocalTime now,
                                     ExpirationStats& stats) {
    const auto count = static_cast<float>(records.size());
    stats = ExpirationStats{};
    // A first pass over every record, those waiting for upload included, because computeScore
    // needs the finished means and maxima. Ages of 10 and 30 seconds give a mean of 20 and a
    // maximum of 30.
    for (const auto& [id, record] : records) {
        const float age = wholeSecondsSince(record.firstAccess, now);
        const float rate = record.accessRate(now);
        stats.meanAge += age;
        stats.meanRate += rate;
        stats.maxAge = std::max(stats.maxAge, age);
        stats.maxRate = std::max(stats.maxRate, rate);
    }
    stats.meanAge /= count;
    stats.meanRate /= count;

    CacheManager::ScoreList list;
    list.reserve(records.size());
    for (auto& [id, record] : records) {
        if (waiting.contains(id)) continue;  // blocks waiting for upload are never evicted
        list.emplace_back(id, record.computeScore(stats, now));
    }
    sortByDescendingScore(list);
    return list;
}

}  // namespace

bool CacheManager::stopRequested() const {
    return isShuttingDown();
}

// Takes back everything counted so far, reads the saved records and scores, then counts the files
// stripe by stripe and the strays last. Puts and removals may go on meanwhile. It can run again: a
// second load starts from the same reset.
void CacheManager::loadConfig() {
    std::unordered_set<std::string> waiting;
    if (keepsIndex_) waiting = idsWaitingForUpload();

    // The count starts again from the files; what was counted so far is taken back.
    std::uint64_t countedBefore = 0;
    for (std::size_t s = 0; s < kStripeCount; ++s) {
        // A put to this stripe falls either before this block, and its bytes are taken back, or
        // after it, and it leaves the counting to countStripe. With 500 bytes in the stripe and
        // 800 in total, the stripe drops to 0 and the total to 300.
        std::lock_guard stripeGuard(stripeLocks_[s]);
        const std::uint64_t counted = stripeBytes_[s];
        countInStripe(s, -static_cast<std::int64_t>(counted));
        countedBefore += counted;
        stripeUncounted_[s] = true;
    }
    {
        std::lock_guard total(totalLock_);
        countedBefore += strayBytes_;
        totalBytes_ -= std::exchange(strayBytes_, 0);
    }
    if (countedBefore != 0) {
        SafeSingleton<CacheUsage>::instance()->addCacheUsage(-static_cast<std::int64_t>(countedBefore));
    }
    {
        std::lock_guard scores(scoreListLock_);
        scoreList_.clear();
    }

    readIndexFile(
        folder_ / kIndexFileName, [this] { return stopRequested(); },
        [&](IndexLine&& line) {
            std::error_code error;
            if (!std::filesystem::exists(blockPath(line.id), error)) return;  // the block was deleted
            {
                std::lock_guard index(indexLock_);
                // A saved record replaces one that a put or read made before the load, so older
                // history wins over a fresh start.
                records_.insert_or_assign(line.id, line.record);
            }
            // Its record is kept, but left out of the eviction list.
            if (keepsIndex_ && waiting.contains(line.id)) return;
            std::lock_guard scores(scoreListLock_);
            scoreList_.emplace_back(std::move(line.id), line.record.score);
        });

    // First-level folders by stripe; anything else below the folder is counted without a stripe.
    std::array<std::vector<std::filesystem::path>, kStripeCount> stripeFolders;
    std::vector<std::filesystem::path> strayFolders;
    std::vector<std::string> strayIds;
    std::uint64_t strayBytes = 0;
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder_, error), end; !error && it != end;
         it.increment(error)) {
        std::error_code statusError;
        const std::filesystem::file_status status = it->symlink_status(statusError);
        const std::string name = it->path().filename().string();
        if (statusError) continue;
        if (std::filesystem::is_directory(status)) {
            const std::optional<std::size_t> stripe = blockStripe(name);
            // Names such as "ab" and "AB" share a stripe; a longer name like "abc" is walked as a
            // stray.
            if (stripe && name.size() == 2) {
                stripeFolders[*stripe].push_back(it->path());
            } else {
                strayFolders.push_back(it->path());
            }
        } else if (std::filesystem::is_regular_file(status)) {
            if (name.starts_with(std::string(kIndexFileName) + std::string(kIndexTemporaryMark))) {
                std::lock_guard save(saveLock_);  // a save in progress owns its own temporary
                std::filesystem::remove(it->path(), statusError);
            } else if (isBlockFileName(name)) {
                const std::uintmax_t size = it->file_size(statusError);
                if (statusError) continue;
                strayBytes += size;
                strayIds.push_back(name);
            }
        }
    }
    for (std::size_t s = 0; s < kStripeCount; ++s) countStripe(s, stripeFolders[s]);
    for (const std::filesystem::path& folder : strayFolders) strayBytes += countFolder(folder, strayIds);
    insertMissingRecords(strayIds);
    {
        std::lock_guard total(totalLock_);
        // Remembered apart so that the next load can take these bytes back, as no stripe holds
        // them.
        strayBytes_ += strayBytes;
        totalBytes_ += strayBytes;
    }
    SafeSingleton<CacheUsage>::instance()->addCacheUsage(static_cast<std::int64_t>(strayBytes));

    {
        std::lock_guard scores(scoreListLock_);
        sortByDescendingScore(scoreList_);
    }
    {
        std::lock_guard update(scoreUpdateLock_);
        // The load counts as an update: the saved scores serve for an hour before new ones are
        // due.
        setLastScoreUpdate(clock_());
    }
    // Set last: hourly updates wait for it, so they do not score half-loaded records.
    indexLoaded_ = true;
}

void CacheManager::countStripe(std::size_t stripe, const std::vector<std::filesystem::path>& folders) {
    std::uint64_t bytes = 0;
    {
        // Held for the whole walk and the change of the flag. A put is moved in before the walk,
        // which then counts it, or waits and counts itself: a walk that finds 300 bytes and a
        // waiting put of 100 end at 400.
        std::lock_guard stripeGuard(stripeLocks_[stripe]);
        std::vector<std::string> ids;
        for (const std::filesystem::path& folder : folders) {
            if (stopRequested()) break;
            bytes += countFolder(folder, ids);
        }
        insertMissingRecords(ids);
        stripeUncounted_[stripe] = false;
        countInStripe(stripe, static_cast<std::int64_t>(bytes));
    }
    if (bytes != 0) SafeSingleton<CacheUsage>::instance()->addCacheUsage(static_cast<std::int64_t>(bytes));
}

std::uint64_t CacheManager::countFolder(const std::filesystem::path& folder, std::vector<std::string>& ids) {
    std::uint64_t bytes = 0;
    forEachFileBelow(folder, [&](const std::filesystem::directory_entry& entry) {
        if (stopRequested()) return false;
        const std::string name = entry.path().filename().string();
        std::error_code error;
        if (isBlockFileName(name)) {
            const std::uintmax_t size = entry.file_size(error);
            if (!error) {
                bytes += size;
                ids.push_back(name);
            }
        } else if (isLeftoverTemporary(name, temporaryToken_)) {
            // The token spares this object's own temporaries, which a put may be writing right
            // now.
            std::filesystem::remove(entry.path(), error);
        }
        return true;
    });
    return bytes;
}

void CacheManager::insertMissingRecords(const std::vector<std::string>& ids) {
    if (ids.empty()) return;
    const LocalTime now = clock_();
    std::lock_guard index(indexLock_);
    for (const std::string& id : ids) records_.try_emplace(id, ExpirationRecord::fresh(now));
}

void CacheManager::saveConfig(bool force) {
    if (!keepsIndex_) return;
    std::lock_guard save(saveLock_);
    const LocalTime now = clock_();
    if (!force && now - lastSave_ < kSaveInterval) return;
    // Set before the write, so after a failed one the next unforced save also waits out the
    // interval.
    lastSave_ = now;
    std::string text;
    {
        std::lock_guard index(indexLock_);
        // Only the text is built under indexLock_; the file is written after its release, so a
        // slow disk does not stall reads and puts.
        text = formatIndex(records_);
    }
    const std::filesystem::path path = folder_ / kIndexFileName;
    if (!writeFileAtomically(path, text)) {
        logError(LogCategory::Transfer) << "Cannot write " << path << ": " << systemErrorText(errno);
    }
}

void CacheManager::checkFreeSpace() {
    std::lock_guard guard(freeSpaceLock_);
    CacheUsage* usage = SafeSingleton<CacheUsage>::instance();
    const std::uint64_t limit = usage->getCacheSizeLimit();
    if (limit == 0) return;  // no limit: nothing is ever evicted
    if (usage->getFreeCacheSpace() >= kMinFreeCacheSpace) return;
    Analytics* analytics = SafeSingleton<Analytics>::instance();
    analytics->setValue("CacheSize", static_cast<std::int64_t>(limit));
    analytics->addToCounter("CacheFreeSpaceCount", 1);
    // With a limit of 2,000,000,000 bytes and 3 MiB free, this asks for 200,000,000 bytes.
    freeSpace(freeSpaceAmount(limit));
}

void CacheManager::freeSpace(std::uint64_t amount) {
    const auto usage = static_cast<std::int64_t>(SafeSingleton<CacheUsage>::instance()->getCacheUsage());
    // Capped at the account's usage: with 500 bytes used, a request for 800 becomes 500. Zero or
    // negative usage frees nothing.
    amount = usage <= 0 ? 0 : std::min(amount, static_cast<std::uint64_t>(usage));
    CacheManager* outgoing = keepsIndex_ && amount > 0 ? outgoingCache() : nullptr;
    std::uint64_t freed = 0;
    while (amount > 0) {
        std::string id;
        {
            std::lock_guard scores(scoreListLock_);
            if (scoreList_.empty()) break;
            // Taken off the list before the removal, so a block that cannot be deleted is not
            // tried again in this loop. The list lock is released first because removeBlock takes
            // stripe and index locks, which rank ahead of it.
            id = std::move(scoreList_.back().first);
            scoreList_.pop_back();
        }
        if (outgoing != nullptr && outgoing->contains(id))
            continue;  // staged for upload since the list was built
        freed += removeBlock(id);
        // Strictly more is needed: for 100 bytes, blocks of 60 and 40 do not end the loop, and one
        // more block goes.
        if (freed > amount) break;
    }
    saveConfig(true);
}

void CacheManager::UpdateExpirationScores() {
    if (!keepsIndex_) return;
    std::unique_lock update(scoreUpdateLock_);
    // Tested under the lock, so of two callers at once the second waits and then finds the update
    // done.
    if (!scoreUpdateDue(clock_())) return;
    if (!indexLoaded_) return;
    {
        std::lock_guard index(indexLock_);
        if (records_.empty()) return;
    }
    const std::unordered_set<std::string> waiting = idsWaitingForUpload();
    {
        std::lock_guard index(indexLock_);
        std::lock_guard scores(scoreListLock_);
        scoreList_ = scoreRecords(records_, waiting, clock_(), stats_);
        setLastScoreUpdate(clock_());
    }
    // Released before the save, since scoreUpdateLock_ and saveLock_ are never held together.
    update.unlock();
    saveConfig(true);
}

void CacheManager::clear() {
    std::lock_guard guard(freeSpaceLock_);
    {
        // The list the hourly update last built lacks the blocks stored since: score them all now.
        // The hourly schedule and its statistics stay as they are.
        std::lock_guard update(scoreUpdateLock_);
        std::unordered_set<std::string> waiting;
        if (keepsIndex_) waiting = idsWaitingForUpload();
        std::lock_guard index(indexLock_);
        std::lock_guard scores(scoreListLock_);
        ExpirationStats stats;
        // scoreRecords divides by the number of records, so an empty store is handled apart, under
        // the same hold of indexLock_.
        if (records_.empty()) {
            scoreList_.clear();
        } else {
            scoreList_ = scoreRecords(records_, waiting, clock_(), stats);
        }
    }
    // freeSpace ends early only after freeing more than this amount, which the listed blocks
    // cannot reach while nothing else changes the store and the account's usage is no smaller.
    freeSpace(totalBytes());
}

void CacheManager::runUpdateExpirationScores() {
    UpdateExpirationScores();
}

CacheManager::ScoreList CacheManager::scoreList() const {
    std::lock_guard scores(scoreListLock_);
    return scoreList_;
}

ExpirationStats CacheManager::stats() const {
    // Waits for an update in progress, so means and maxima come from one scoring.
    std::lock_guard update(scoreUpdateLock_);
    return stats_;
}

}  // namespace nimbora
