/*
 * Tests the store of block files through its public calls and by looking at the files it leaves. A
 * put writes a checksum and the data under a name taken from the identifier, and a read checks
 * them and keeps the block in memory. Where a test must reach the file, it therefore builds a
 * second CacheManager on the same folder, whose memory starts empty. Usage and event counters are
 * shared by all stores, so expectations are mostly differences from an earlier reading. Many tests
 * end with waitForMaintenance() to let queued upkeep finish.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "core/blockstore/BlockCipher.h"
#include "core/blockstore/CacheManager.h"
#include "tests/support/core/ThreadTestHelpers.h"
#include "tests/support/stores/StoreTestSupport.h"

namespace nimbora {
namespace {

namespace fs = std::filesystem;
using test::counterValue;
using test::readFile;
using test::testBlockData;
using test::testBlockId;

class CacheManagerTest : public test::StoreFolderTest {
  protected:
    // Every file below the store folder whose name ends in ".tmp".
    std::vector<fs::path> temporaries(const std::string& store) {
        std::vector<fs::path> found;
        for (const auto& entry : fs::recursive_directory_iterator(storeFolder(store))) {
            // Matches block temporaries such as "<id>.<text>.tmp"; the final extension decides, so
            // finished block files never match.
            if (entry.path().extension() == ".tmp") found.push_back(entry.path());
        }
        return found;
    }
};

TEST_F(CacheManagerTest, BlockFileHoldsChecksumThenDataUnderTwoFanOutFolders) {
    const std::string id = testBlockId(1);
    const std::string data = testBlockData(1, 1000);
    {
        CacheManager store("ccache");
        ASSERT_TRUE(store.putBlock(id, data));
        store.waitForMaintenance();
    }
    // The first two characters of the identifier name the outer folder, the next two the inner
    // one, and the file keeps the full identifier.
    const fs::path file = storeFolder("ccache") / id.substr(0, 2) / id.substr(2, 2) / id;
    const std::string bytes = readFile(file);
    ASSERT_EQ(bytes.size(), data.size() + 4);
    // zlib's crc32() with a null buffer returns the starting value, which the second call carries
    // on over the data alone, not the stored checksum.
    const auto crc = static_cast<std::uint32_t>(crc32(
        crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    // The checksum is stored lowest byte first. Comparing byte by byte keeps the check free of the
    // host's byte order, and the cast stops a negative char from failing to match.
    EXPECT_EQ(static_cast<unsigned char>(bytes[0]), crc & 0xff);
    EXPECT_EQ(static_cast<unsigned char>(bytes[1]), (crc >> 8) & 0xff);
    EXPECT_EQ(static_cast<unsigned char>(bytes[2]), (crc >> 16) & 0xff);
    EXPECT_EQ(static_cast<unsigned char>(bytes[3]), (crc >> 24) & 0xff);
    EXPECT_EQ(bytes.substr(4), data);
    // Blocks are plaintext: owner only.
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // The folder is closed to others as well, so they can't list the block names either.
    EXPECT_EQ(fs::status(file.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(storeFolder("ccache")).permissions() & fs::perms::all, fs::perms::owner_all);

    CacheManager reader("ccache");  // fresh memory caches: the read comes from the file
    std::string read;
    ASSERT_TRUE(reader.getBlock(id, read));
    EXPECT_EQ(read, data);
    EXPECT_EQ(reader.blockPath(id), file);

    // Removal reports the bytes freed, here 1000 + 4; the second removal below finds nothing and
    // reports 0.
    EXPECT_EQ(reader.removeBlock(id), data.size() + 4);
    // Removing the last block takes both emptied fan-out folders with it but stops at the store
    // folder itself.
    EXPECT_FALSE(fs::exists(file.parent_path()));
    EXPECT_FALSE(fs::exists(file.parent_path().parent_path()));
    EXPECT_TRUE(fs::is_directory(storeFolder("ccache")));
    EXPECT_EQ(reader.removeBlock(id), 0u);
    EXPECT_FALSE(reader.getBlock(id, read));
}

TEST_F(CacheManagerTest, RemovalKeepsAFanOutFolderThatStillHoldsABlock) {
    CacheManager store("ccache");
    const std::string first = testBlockId(2);
    std::string second = first;
    // Only the last of the 64 characters changes, so the first four, which pick the folders, stay
    // equal.
    second[63] = second[63] == 'a' ? 'b' : 'a';  // same fan-out folders
    ASSERT_TRUE(store.putBlock(first, "one"));
    ASSERT_TRUE(store.putBlock(second, "two"));
    // Three data bytes and four of checksum.
    EXPECT_EQ(store.removeBlock(first), 7u);
    EXPECT_TRUE(store.contains(second));
    EXPECT_TRUE(fs::is_directory(store.blockPath(second).parent_path()));
}

TEST_F(CacheManagerTest, PutOfAPresentBlockWritesNothing) {
    CacheManager store("ccache");
    const std::string id = testBlockId(3);
    ASSERT_TRUE(store.putBlock(id, "first"));
    // Read after the first put, so any byte the second one counts would show.
    const std::uint64_t usage = cacheUsage().getCacheUsage();
    // A present block counts as success. The identifier alone decides: the different data passed
    // here is neither compared nor written.
    EXPECT_TRUE(store.putBlock(id, "second"));
    EXPECT_EQ(readFile(store.blockPath(id)).substr(4), "first");
    EXPECT_EQ(cacheUsage().getCacheUsage(), usage);
}

TEST_F(CacheManagerTest, RefusesMalformedIdentifiersAndEmptyData) {
    CacheManager store("ccache");
    const std::string valid = testBlockId(4);
    // In order: one character short, one too many, a character that isn't hexadecimal, a path that
    // climbs out of the folder, nothing, and far too short. The climbing path keeps the full 64
    // characters, so a length check alone would let it through.
    const std::vector<std::string> malformed = {valid.substr(0, 63),     valid + "0", "g" + valid.substr(1),
                                                "../" + valid.substr(3), "",          "abcd"};
    for (const std::string& id : malformed) {
        SCOPED_TRACE(id);
        std::string data;
        EXPECT_FALSE(store.putBlock(id, "data"));
        EXPECT_FALSE(store.getBlock(id, data));
        EXPECT_FALSE(store.contains(id));
        EXPECT_EQ(store.removeBlock(id), 0u);
    }
    // Empty data is refused even under a well-formed identifier, and leaves neither a file nor a
    // record of presence.
    EXPECT_FALSE(store.putBlock(valid, ""));
    EXPECT_FALSE(store.contains(valid));
    std::string data;
    EXPECT_FALSE(store.getBlock(valid, data));
    EXPECT_TRUE(store.listBlockIds().empty());
}

TEST_F(CacheManagerTest, UppercaseIdentifierIsStoredUnderItsOwnName) {
    CacheManager store("ccache");
    std::string id = testBlockId(5);
    // toupper() is undefined for negative values, hence the cast to unsigned char.
    for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ASSERT_TRUE(store.putBlock(id, "upper"));
    EXPECT_EQ(store.blockPath(id).filename(), id);
    EXPECT_TRUE(fs::exists(store.blockPath(id)));
    // The listing must accept uppercase digits too and return the name unchanged, not folded to
    // lowercase.
    EXPECT_EQ(store.listBlockIds(), std::vector<std::string>{id});
}

TEST_F(CacheManagerTest, EmptyBlockIdReadsAsEmptyWithoutAFile) {
    CacheManager store("ccache");
    EXPECT_TRUE(store.contains(emptyBlockId()));
    // Starts non-empty to prove that the read clears the caller's string rather than leaving it
    // alone.
    std::string data = "junk";
    EXPECT_TRUE(store.getBlock(emptyBlockId(), data));
    EXPECT_TRUE(data.empty());
    // The empty block is answered without any bookkeeping, so no access record appears for it.
    EXPECT_FALSE(store.record(emptyBlockId()));
    EXPECT_FALSE(store.contains(zeroBlockId()));
    EXPECT_FALSE(store.getBlock(zeroBlockId(), data));
}

TEST_F(CacheManagerTest, ReadCacheForgetsTheFirstOf129Blocks) {
    // One more than the memory cache holds, so reading them all in order pushes out exactly the
    // first.
    constexpr int kBlocks = kBlockMemoryCacheCapacity + 1;
    {
        CacheManager writer("ccache");
        for (int i = 0; i < kBlocks; ++i) ASSERT_TRUE(writer.putBlock(testBlockId(i), testBlockData(i, 64)));
        writer.waitForMaintenance();
    }
    CacheManager reader("ccache");
    std::string data;
    // Fills the reader's memory: after the last read, block 0 has made room for block 128.
    for (int i = 0; i < kBlocks; ++i) ASSERT_TRUE(reader.getBlock(testBlockId(i), data));

    const std::int64_t fromFiles = counterValue("BlocksReadFromCacheCount");
    const std::int64_t fromMemory = counterValue("BlocksReadFromMemoryCount");
    // The newest block must come from memory, the pushed-out one below from its file; each raises
    // its own counter by one.
    ASSERT_TRUE(reader.getBlock(testBlockId(kBlocks - 1), data));
    EXPECT_EQ(counterValue("BlocksReadFromMemoryCount"), fromMemory + 1);
    ASSERT_TRUE(reader.getBlock(testBlockId(0), data));
    EXPECT_EQ(counterValue("BlocksReadFromCacheCount"), fromFiles + 1);
    EXPECT_EQ(data, testBlockData(0, 64));
    reader.waitForMaintenance();
}

TEST_F(CacheManagerTest, CorruptBlockFailsIsCountedAndRemoved) {
    const std::string id = testBlockId(6);
    const std::string data = testBlockData(6, 5000);
    const std::uint64_t usageBefore = cacheUsage().getCacheUsage();
    CacheManager writer("ccache");
    ASSERT_TRUE(writer.putBlock(id, data));
    {
        // Opening for both reading and writing keeps the contents; writing alone would truncate
        // the file.
        std::fstream file(writer.blockPath(id), std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(100);
        // File offset 100 is data byte 96, after the four checksum bytes. XOR with a non-zero
        // value always changes the byte, and the length stays the same, so only the checksum can
        // tell.
        file.put('\x5a' ^ data[96]);
    }
    CacheManager reader("ccache");
    const std::int64_t corrupted = counterValue("CorruptedBlocksCount");
    std::string read;
    EXPECT_FALSE(reader.getBlock(id, read));
    EXPECT_EQ(counterValue("CorruptedBlocksCount"), corrupted + 1);
    // The failed read removes the file itself, so a later put isn't mistaken for one of a present
    // block.
    EXPECT_FALSE(fs::exists(writer.blockPath(id)));
    EXPECT_FALSE(reader.contains(id));
    // The writer counted 5004 bytes and the reader's removal gives them back, which works across
    // two stores because the usage is shared.
    EXPECT_EQ(cacheUsage().getCacheUsage(), usageBefore);

    // The block can be stored again.
    ASSERT_TRUE(reader.putBlock(id, data));
    // Another fresh store, so the data is read from the rewritten file and not from the memory of
    // `reader`.
    CacheManager again("ccache");
    ASSERT_TRUE(again.getBlock(id, read));
    EXPECT_EQ(read, data);
    reader.waitForMaintenance();
    again.waitForMaintenance();
}

TEST_F(CacheManagerTest, ShortBlockFileFailsItsChecksum) {
    // With fewer than four bytes there is no complete checksum to compare, so the check must fail
    // without reading past the end.
    for (const std::string& bytes : {std::string(), std::string("abc")}) {
        EXPECT_FALSE(CacheManager::verifyBlockChecksum(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                                       bytes.size()));
    }
    const std::string empty(4, '\0');  // the CRC-32 of no bytes is 0
    EXPECT_TRUE(
        CacheManager::verifyBlockChecksum(reinterpret_cast<const std::uint8_t*>(empty.data()), empty.size()));
    // The standard check value of CRC-32 for these nine digits; it pins the polynomial and bit
    // order, not just agreement between writer and reader.
    EXPECT_EQ(CacheManager::blockChecksum("123456789"), 0xcbf43926u);
}

TEST_F(CacheManagerTest, PutThenRemoveReturnsUsageAndTotalToStart) {
    CacheManager store("ccache");
    const std::uint64_t usage = cacheUsage().getCacheUsage();
    const std::string id = testBlockId(7);
    ASSERT_TRUE(store.putBlock(id, testBlockData(7, 3000)));
    // The usage rises as soon as the put returns, by 3000 + 4, without waiting for maintenance.
    EXPECT_EQ(cacheUsage().getCacheUsage(), usage + 3004);
    EXPECT_EQ(store.totalBytes(), 3004u);
    EXPECT_EQ(store.removeBlock(id), 3004u);
    EXPECT_EQ(cacheUsage().getCacheUsage(), usage);
    EXPECT_EQ(store.totalBytes(), 0u);
    store.waitForMaintenance();
}

TEST_F(CacheManagerTest, ConcurrentPutsOfOneBlockCountItOnce) {
    CacheManager store("ccache");
    const std::uint64_t usage = cacheUsage().getCacheUsage();
    const std::string id = testBlockId(8);
    const std::string data = testBlockData(8, 100000);
    std::atomic<int> stored{0};
    std::vector<std::thread> threads;
    // All eight calls must report success, whether they wrote the file or found it there, yet the
    // 100004 bytes may be added once only.
    for (int t = 0; t < 8; ++t) threads.emplace_back([&] { stored += store.putBlock(id, data) ? 1 : 0; });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(stored.load(), 8);
    EXPECT_EQ(cacheUsage().getCacheUsage(), usage + data.size() + 4);
    EXPECT_EQ(store.totalBytes(), data.size() + 4);
    // Calls that lost the race must clear away whatever they had written to a temporary.
    EXPECT_TRUE(temporaries("ccache").empty());
    store.waitForMaintenance();
}

TEST_F(CacheManagerTest, FailedWriteLeavesNothingBehind) {
    CacheManager store("ccache");
    const std::string id = testBlockId(9);
    // A plain file in the folder's place makes creating it fail even for root, which mere
    // permissions would not.
    test::writeFile(store.folder() / id.substr(0, 2), "a file where the fan-out folder belongs");
    EXPECT_FALSE(store.putBlock(id, "data"));
    EXPECT_FALSE(store.contains(id));
    // Nothing may be counted for a put that failed, or the total would drift from the files.
    EXPECT_EQ(store.totalBytes(), 0u);
    EXPECT_TRUE(temporaries("ccache").empty());
    store.waitForMaintenance();
}

TEST_F(CacheManagerTest, ListsOnlyBlockFiles) {
    CacheManager store("cache");
    std::vector<std::string> ids = {testBlockId(10), testBlockId(11), testBlockId(12)};
    for (const std::string& id : ids) ASSERT_TRUE(store.putBlock(id, "x"));
    store.saveConfig(true);
    ASSERT_TRUE(fs::exists(store.folder() / "cacheConfig.dat"));
    // Placed at the same depth as real blocks, so the listing has to judge by the name and not by
    // the position.
    test::writeFile(store.folder() / "ab" / "cd" / "note.txt", "not a block");
    std::vector<std::string> listed = store.listBlockIds();
    // The order of the listing isn't part of what is tested, so both sides are sorted first.
    std::sort(listed.begin(), listed.end());
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(listed, ids);
    store.waitForMaintenance();
}

// A file-system sync that records what it was asked to sync, then syncs it (or fails, when told).
struct RecordedSyncs {
    // Static because the store is given a plain function without an object; a test sets the count
    // to zero before relying on it.
    static inline std::atomic<int> calls{0};
    static inline std::atomic<bool> fail{false};
    static inline struct stat lastFolder {};  // written by the test's thread only

    static int sync(int folderFd) {
        ++calls;
        ::fstat(folderFd, &lastFolder);
        if (fail) {
            // Fails as syncfs() does, with -1 and errno set. The call has been counted by then, so
            // failed attempts show in `calls`.
            errno = EIO;
            return -1;
        }
        // Syncs the whole file system that holds the descriptor, so one call covers many block
        // files and their folders.
        return ::syncfs(folderFd);
    }
};

TEST_F(CacheManagerTest, PutsSyncNothingUntilSyncPutsSyncsTheStoreFileSystemOnce) {
    CacheManager store("ccache", localTimeNow, RecordedSyncs::sync);
    RecordedSyncs::calls = 0;
    EXPECT_TRUE(store.syncPuts());  // nothing put yet
    EXPECT_EQ(RecordedSyncs::calls, 0);

    // Three puts, yet no sync: they only leave the store with something for the next syncPuts() to
    // cover, and one call then serves all three.
    for (int i = 20; i < 23; ++i) ASSERT_TRUE(store.putBlock(testBlockId(i), testBlockData(i, 70000)));
    EXPECT_EQ(RecordedSyncs::calls, 0);
    ASSERT_TRUE(store.syncPuts());
    ASSERT_EQ(RecordedSyncs::calls, 1);
    // The sync covers the file system that holds the block files and their folders.
    struct stat folder {};
    struct stat block {};
    ASSERT_EQ(::stat(store.folder().c_str(), &folder), 0);
    ASSERT_EQ(::stat(store.blockPath(testBlockId(20)).c_str(), &block), 0);
    // The same inode shows that the descriptor was the store folder itself, and the same device
    // that the blocks lie on the file system it names.
    EXPECT_EQ(RecordedSyncs::lastFolder.st_ino, folder.st_ino);
    EXPECT_EQ(RecordedSyncs::lastFolder.st_dev, block.st_dev);
    EXPECT_TRUE(store.syncPuts());  // covered already
    EXPECT_TRUE(store.putBlock(testBlockId(20), "present"));
    EXPECT_TRUE(store.syncPuts());  // a put of a present block writes nothing
    EXPECT_EQ(RecordedSyncs::calls, 1);

    // A failed sync covers nothing: the next call syncs again.
    ASSERT_TRUE(store.putBlock(testBlockId(23), "new"));
    RecordedSyncs::fail = true;
    EXPECT_FALSE(store.syncPuts());
    RecordedSyncs::fail = false;
    EXPECT_TRUE(store.syncPuts());
    // The sync of the first three puts, the failed one and its repeat.
    EXPECT_EQ(RecordedSyncs::calls, 3);
    store.waitForMaintenance();
}

TEST_F(CacheManagerTest, PutsAndReadsHandTheMaintenanceThreadOnlyWorkThatIsDue) {
    test::FakeClock clock(parseIsoBasic("20200101T000000").value());
    test::plantBlock(storeFolder("cache"), testBlockId(30), "planted");
    CacheManager store("cache", clock.clock());
    // The planted block has no index line, so the score list starts empty and any entry must come
    // from a score update.
    store.loadConfig();
    std::string data;

    // The hourly score update: not before the hour is up, then from the next read.
    clock.advance(std::chrono::minutes(59));
    ASSERT_TRUE(store.getBlock(testBlockId(30), data));
    store.waitForMaintenance();
    EXPECT_TRUE(store.scoreList().empty());
    // 59 + 2 = 61 minutes since the load, so this read finds the update due and queues it; the
    // wait then lets it run.
    clock.advance(std::chrono::minutes(2));
    ASSERT_TRUE(store.getBlock(testBlockId(30), data));
    store.waitForMaintenance();
    EXPECT_EQ(store.scoreList().size(), 1u);

    // The free-space check: only under a limit with less than 5 MiB left.
    const std::int64_t checks = counterValue("CacheFreeSpaceCount");
    ASSERT_TRUE(store.putBlock(testBlockId(31), "no limit"));
    store.waitForMaintenance();
    EXPECT_EQ(counterValue("CacheFreeSpaceCount"), checks);
    // Leaves one byte less than the minimum even before the put adds its own, so the check is due.
    cacheUsage().setCacheSize(cacheUsage().getCacheUsage() + kMinFreeCacheSpace - 1);
    ASSERT_TRUE(store.putBlock(testBlockId(32), "short of room"));
    store.waitForMaintenance();
    EXPECT_EQ(counterValue("CacheFreeSpaceCount"), checks + 1);
    // The limit is shared with other stores, so it must not stay in force after this test.
    cacheUsage().setCacheSize(0);
}

// True once thread `tid` of this process waits inside an openat call; also true where the
// kernel does not tell (the test then shows less, but never fails for it).
bool waitsInOpen(pid_t tid) {
    // The first field of this file is the number of the system call a thread is blocked in, or the
    // word "running", which matches no number.
    std::ifstream syscall("/proc/self/task/" + std::to_string(tid) + "/syscall");
    std::string number;
    if (!(syscall >> number)) return true;
    return number == std::to_string(SYS_openat);
}

TEST_F(CacheManagerTest, ReadsOfDifferentBlocksRunInParallel) {
    const std::string slow = testBlockId(40);
    const std::string quick = testBlockId(41);
    {
        CacheManager store("ccache");
        ASSERT_TRUE(store.putBlock(slow, "slow"));
        ASSERT_TRUE(store.putBlock(quick, "quick"));
        store.waitForMaintenance();
    }
    CacheManager reader("ccache");  // fresh memory caches: both reads go to the files
    // The slow block's file becomes a pipe, whose opening for reading waits for a writer.
    const fs::path pipe = reader.blockPath(slow);
    // The path must be free first: mkfifo() fails when the name exists.
    fs::remove(pipe);
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    std::atomic<pid_t> slowThread{0};
    std::thread slowReader([&] {
        // The kernel's thread id, which /proc needs; std::thread::id won't do. Zero means the
        // thread hasn't got this far.
        slowThread = ::gettid();
        std::string data;
        reader.getBlock(slow, data);
    });
    // Without this wait the quick read might finish before the slow one has even begun, and the
    // test would prove nothing.
    ASSERT_TRUE(test::waitUntil([&] { return slowThread != 0 && waitsInOpen(slowThread); }));

    // Runs on another thread so that a store reading one block at a time shows up as a timeout and
    // not as a hang.
    auto quickRead = std::async(std::launch::async, [&] {
        std::string data;
        return reader.getBlock(quick, data) && data == "quick";
    });
    const bool finished = quickRead.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    // An expectation and not an assertion: the test must go on to free the slow reader, since
    // destroying a thread that hasn't been joined ends the process.
    EXPECT_TRUE(finished) << "a read waited for another block's read";
    // A writer lets the slow read go on (it then finds no regular file).
    const int writer = ::open(pipe.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ::close(writer);
    // Comes before quickRead.get(): if the quick read did wait for the slow one, it can finish
    // only once this thread is through.
    slowReader.join();
    EXPECT_TRUE(quickRead.get());
}

TEST_F(CacheManagerTest, ReadsRefreshTheAccessRecord) {
    test::FakeClock clock(parseIsoBasic("20200101T000000").value());
    CacheManager store("ccache", clock.clock());
    const std::string id = testBlockId(14);
    ASSERT_TRUE(store.putBlock(id, "data"));
    clock.advance(std::chrono::seconds(30));
    std::string data;
    ASSERT_TRUE(store.getBlock(id, data));
    ASSERT_TRUE(store.getBlock(id, data));
    const std::optional<ExpirationRecord> record = store.record(id);
    ASSERT_TRUE(record);
    // The put counts as the first hit and the two reads add one each. First access stays at the
    // put, while last access moves 30 seconds on.
    EXPECT_EQ(record->hits, 3u);
    EXPECT_EQ(record->firstAccess, parseIsoBasic("20200101T000000").value());
    EXPECT_EQ(record->lastAccess, clock.now());
    store.waitForMaintenance();
}

}  // namespace
}  // namespace nimbora
