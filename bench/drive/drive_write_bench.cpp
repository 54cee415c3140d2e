// Writing through a mounted drive, beside limits measured in the same run:
//   sequential write  a file of random bytes written with 1 MiB writes, then fsync and close
//                     (as `dd bs=1M conv=fsync`); limits: writeBlock of 512 KiB blocks of other
//                     random bytes of the same size into the same stores (the block pipeline:
//                     encryption and staging), on one thread and on as many threads as the
//                     drive's sealer has workers (blockSealerThreads()); beside them the same
//                     write onto a gocryptfs mount of a folder on the same disk, encryptBlock
//                     alone, and the writeBlock calls the drive made per block.
//   first read        the file just written read once on a new descriptor with 1 MiB reads,
//                     beside the same on gocryptfs, with the "GET:" requests it made (the
//                     uploader takes a block out of "cache" once it is on the server); then
//                     read again on a new descriptor once the file's uploads are done. Its
//                     limit: the same blocks taken out of "cache" and fetched from the local
//                     service with BlockTransfer::getBlock (GET, check, decrypt, store) in order,
//                     on one thread and on as many as the drive's first read fetches on (the
//                     reader and the two BlockPrefetch workers); beside them the drive's read of
//                     the same file once more with those blocks out of "cache" (a cold read),
//                     and decryptBlock alone on one thread.
//   changed closes    1,000 files of 4 KiB, each created, written and closed, in a folder of
//                     10,000 entries: closes per second and the changes they recorded
//                     (each close that stored a change returns once the change journal holds it).
//
// The file has NIMBORA_DRIVE_BENCH_MIB MiB (default 16; the CI smoke run takes 2; 256 for the
// figures of bench/README.md). Without a usable /dev/fuse nothing is measured; without gocryptfs its pairs
// are skipped, with a message.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "bench/drive/DriveBench.h"
#include "core/blockstore/BlockCipher.h"
#include "core/blockstore/CacheAccessors.h"
#include "core/blockstore/CacheManager.h"
#include "core/drive/BlockSealer.h"
#include "core/drive/DriveMap.h"
#include "core/drive/DriveMount.h"
#include "core/drive/WinCBFS.h"
#include "core/runtime/Hex.h"
#include "core/session/ProcessStores.h"
#include "core/transfer/BlockTransfer.h"
#include "core/transfer/CloudWriter.h"
#include "core/transfer/WriteBlock.h"
#include "core/vfs/VirtualFilesystem.h"
#include "tests/support/core/ScopedEnvironment.h"
#include "tests/support/core/TempDir.h"
#include "tests/support/drive/DriveTestSupport.h"
#include "tests/support/fuse/FuseTestSupport.h"
#include "tests/support/stores/StoreTestSupport.h"

namespace nimbora {
namespace {

using bench::megabytesPerSecond;
using bench::randomBytes;

using Clock = std::chrono::steady_clock;

constexpr std::size_t kWriteSize = 1 << 20;
// Files of the changed-closes run: NIMBORA_DRIVE_BENCH_FILES, 100 when unset (the CI smoke run
// takes 10), 1,000 for the figures.
int smallFiles() {
    const char* text = std::getenv("NIMBORA_DRIVE_BENCH_FILES");
    const long files = text != nullptr ? std::strtol(text, nullptr, 10) : 100;
    return static_cast<int>(files > 0 ? files : 100);
}
constexpr std::size_t kSmallFileSize = 4096;
constexpr int kFolderEntries = 10000;

std::int64_t writeBlockCalls() {
    return test::counterValue("AlreadyCloudifiedCount") + test::counterValue("NetworkUploadCount") +
           test::counterValue("CloudWriterUploadCount");
}

// Blocks a reader found in "cache" or in the store's memory: read ahead, or never taken out.
std::int64_t cacheHits() {
    return test::counterValue("BlocksReadFromCacheCount") + test::counterValue("BlocksReadFromMemoryCount");
}

std::atomic<bool> wrongResult{false};

void fail(benchmark::State& state, const std::string& what) {
    wrongResult = true;
    state.SkipWithError(what.c_str());
}

struct Setting {
    bench::DriveBenchProcess process{"drive-wbench"};
    std::shared_ptr<VirtualFilesystem> folder;
    std::unique_ptr<test::DriveMount> mount;
    std::unique_ptr<bench::CryptMount> crypt;  // null without gocryptfs

    Setting() {
        folder = test::buildFolder(process.tree.path(), 0, "WriteBench",
                                   (process.home.path() / "WriteBench").string());
        // The folder the small files go into already holds many entries.
        auto many = std::make_shared<VFSEntry>();
        many->type = kDirectoryEntry;
        folder->createEntry("/many", 0755, many);
        for (int i = 0; i < kFolderEntries; ++i) {
            folder->createEntry("/many/entry-" + std::to_string(i), 0644, nullptr);
        }
        folder->uuidSync().adoptChildren(folder->folderUuid(), *folder);
        mount = std::make_unique<test::DriveMount>(folder, (process.home.path() / "WriteBench").string());
        if (!mount->waitMounted()) throw std::runtime_error("the drive did not mount");
        if (bench::CryptMount::installed()) {
            crypt = std::make_unique<bench::CryptMount>();
            if (!crypt->mounted()) throw std::runtime_error("gocryptfs did not mount");
        } else {
            std::printf("gocryptfs is not installed: the pairs with gocryptfs are skipped\n");
        }
    }

    WinCBFS& drive() const { return *drive::DriveMap::instance().find(mount->path().string()); }
};

std::unique_ptr<Setting>& settingSlot() {
    static std::unique_ptr<Setting> slot;
    return slot;
}

Setting& setting() {
    if (!settingSlot()) settingSlot() = std::make_unique<Setting>();
    return *settingSlot();
}

struct Sequential {
    double drive = 0;
    double limit = 0;
    double limitThreads = 0;
    double crypt = 0;
    double encrypt = 0;
    double decrypt = 0;
    double callsPerBlock = 0;
    double sealedPerBlock = 0;
    double firstRead = 0;
    double cryptFirstRead = 0;
    double getsPerBlock = 0;  // "GET:" requests of the first read, per block of the file
    double hitsPerBlock = 0;  // blocks the first read found in "cache" (read ahead), per block
    double uploadedRead = 0;  // a read on a new descriptor once the file's uploads are done
    double uploadedGetsPerBlock = 0;
    double fetchLimit = 0;         // getBlock of the file's blocks out of "cache", one thread
    double fetchLimitThreads = 0;  // the same on kFirstReadFetchThreads threads
    double coldRead = 0;           // the drive's read once more with the blocks out of "cache"
    double coldGetsPerBlock = 0;
    double driveClosingShare = 0;  // of the drive's time, the fsync and close
    double cryptClosingShare = 0;
} sequential;

struct Closes {
    double perSecond = 0;
    std::uint64_t logWrites = 0;
} closes;

// Waits (at most ten minutes) until the uploads queued so far are done, so that a measure does
// not pay for the uploads of the one before it.
void waitForUploads() {
    const auto deadline = Clock::now() + std::chrono::minutes(10);
    while (Clock::now() < deadline &&
           (CloudWriter_ThreadGroup::queue()->size() > 0 || !outgoingCache()->listBlockIds().empty())) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// writeBlock of every block of `bytes` on `threads` threads, each taking every threads-th block.
bool writeBlocks(const std::string& bytes, unsigned threads) {
    std::atomic<bool> right{true};
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (std::uint64_t at = t * kBlockSize; at < bytes.size(); at += threads * kBlockSize) {
                HEHKeypair keypair;
                if (!writeBlock(reinterpret_cast<const std::uint8_t*>(bytes.data() + at), kBlockSize, keypair,
                                1, true))
                    right = false;
            }
        });
    }
    for (std::thread& worker : workers) worker.join();
    return right;
}

// The threads the drive's first read of a file fetches blocks on: the reader's and the two
// BlockPrefetch workers'.
constexpr unsigned kFirstReadFetchThreads = 3;

// The keypairs of the blocks of the drive's file `name`, in order, read from its block list.
std::vector<HEHKeypair> fileBlocks(const Setting& s, const std::string& name) {
    VFSEntryPtr list;
    {
        std::lock_guard lock(s.folder->treeLock());
        const VFSEntryPtr entry = s.folder->getEntry("/" + name);
        if (!entry) return {};
        list = entry->copy();
    }
    list->blockMap.clear();
    list->blockMapLoaded = false;
    BlockTransfer transfer;
    if (!list->loadBlockList(transfer)) return {};
    std::vector<HEHKeypair> keypairs(list->blockMap.size());
    for (const auto& [index, record] : list->blockMap) keypairs[index] = record.keypair;
    return keypairs;
}

void takeOutOfCache(const std::vector<HEHKeypair>& keypairs) {
    for (const HEHKeypair& keypair : keypairs) blockCache()->removeBlock(hexEncode(keypair.blockId));
}

// getBlock of every block of `keypairs` on `threads` threads, each with its own connection (set up
// before the clock starts, as the drive's workers hold theirs) and taking every threads-th block in
// order; adds the time to `elapsed`; true when they hold `bytes`.
bool fetchBlocks(const std::vector<HEHKeypair>& keypairs, const std::string& bytes, unsigned threads,
                 Clock::duration& elapsed) {
    std::atomic<bool> right{!keypairs.empty() &&
                            keypairs.size() == (bytes.size() + kBlockSize - 1) / kBlockSize};
    std::atomic<unsigned> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            BlockTransfer transfer;
            if (right && transfer.hasBlocks(std::span(keypairs.data(), 1)).empty()) right = false;
            ++ready;
            while (!go) std::this_thread::yield();
            BlockData block;
            for (std::size_t i = t; i < keypairs.size() && right; i += threads) {
                const std::uint64_t at = i * kBlockSize;
                if (!transfer.getBlock(keypairs[i], block) ||
                    block->size() != std::min<std::uint64_t>(kBlockSize, bytes.size() - at) ||
                    std::memcmp(block->data(), bytes.data() + at, block->size()) != 0)
                    right = false;
            }
        });
    }
    while (ready < threads) std::this_thread::yield();
    const auto start = Clock::now();
    go = true;
    for (std::thread& worker : workers) worker.join();
    elapsed += Clock::now() - start;
    return right;
}

// Writes `bytes` to a new file at `path` with 1 MiB writes, then fsync and close; adds the time of
// the fsync and close to `closing`.
bool writeFile(const std::filesystem::path& path, const std::string& bytes, Clock::duration& closing) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool right = true;
    for (std::uint64_t at = 0; at < bytes.size() && right; at += kWriteSize) {
        right = ::write(fd, bytes.data() + at, kWriteSize) == static_cast<ssize_t>(kWriteSize);
    }
    const auto start = Clock::now();
    right = right && ::fsync(fd) == 0;
    right = ::close(fd) == 0 && right;
    closing += Clock::now() - start;
    return right;
}

// Reads the file at `path` to its end with 1 MiB reads on a new descriptor; true when it holds
// `bytes`.
bool readFile(const std::filesystem::path& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::string buffer(kWriteSize, '\0');
    bool right = true;
    std::uint64_t at = 0;
    while (right) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got <= 0) {
            right = got == 0;
            break;
        }
        right = at + static_cast<std::uint64_t>(got) <= bytes.size() &&
                std::memcmp(buffer.data(), bytes.data() + at, static_cast<std::size_t>(got)) == 0;
        at += static_cast<std::uint64_t>(got);
    }
    ::close(fd);
    return right && at == bytes.size();
}

void BM_SequentialWrite(benchmark::State& state) {
    Setting& s = setting();
    const std::uint64_t bytes = bench::driveBenchBytes();
    const std::uint64_t blocks = (bytes + kBlockSize - 1) / kBlockSize;
    const unsigned threads = blockSealerThreads();
    std::uint64_t round = 0;
    Clock::duration driveTime{}, limitTime{}, limitThreadsTime{}, cryptTime{}, encryptTime{}, readTime{},
        cryptReadTime{}, uploadedReadTime{}, driveClosing{}, cryptClosing{}, fetchTime{}, fetchThreadsTime{},
        coldReadTime{}, decryptTime{};
    std::int64_t calls = 0;
    std::uint64_t sealed = 0;
    std::int64_t gets = 0, uploadedGets = 0, coldGets = 0, hits = 0;
    for (auto _ : state) {
        ++round;
        // Fresh bytes for every pass and for each side, so that every block is new to the stores.
        const std::string limitBytes = randomBytes(bytes, 4 * round);
        const std::string limitThreadsBytes = randomBytes(bytes, 4 * round + 1);
        const std::string driveBytes = randomBytes(bytes, 4 * round + 2);
        const std::string cryptBytes = randomBytes(bytes, 4 * round + 3);

        auto start = Clock::now();
        for (std::uint64_t at = 0; at < bytes; at += kBlockSize) {
            HEHKeypair keypair;
            encryptBlock(reinterpret_cast<const std::uint8_t*>(limitBytes.data() + at), kBlockSize, &keypair);
        }
        encryptTime += Clock::now() - start;
        for (std::uint64_t at = 0; at < bytes; at += kBlockSize) {
            const std::unique_ptr<EncryptedBlock> sealedBlock =
                encryptBlock(reinterpret_cast<const std::uint8_t*>(limitBytes.data() + at), kBlockSize);
            start = Clock::now();
            const std::unique_ptr<DecryptedBlock> opened = decryptBlock(
                sealedBlock->keypair.key, sealedBlock->ciphertext.get(), sealedBlock->ciphertextLength);
            decryptTime += Clock::now() - start;
            if (!opened || opened->length != kBlockSize) return fail(state, "decryptBlock failed");
        }

        // Each side starts with the uploads of the one before it done.
        waitForUploads();
        start = Clock::now();
        if (!writeBlocks(limitBytes, 1)) return fail(state, "writeBlock failed");
        limitTime += Clock::now() - start;

        waitForUploads();
        start = Clock::now();
        if (!writeBlocks(limitThreadsBytes, threads)) return fail(state, "writeBlock failed");
        limitThreadsTime += Clock::now() - start;

        waitForUploads();
        const std::filesystem::path path = s.mount->path() / ("sequential-" + std::to_string(round));
        const std::int64_t before = writeBlockCalls();
        const std::uint64_t sealedBefore = s.drive().sealedBlocks();
        start = Clock::now();
        const bool written = writeFile(path, driveBytes, driveClosing);
        driveTime += Clock::now() - start;
        calls += writeBlockCalls() - before;
        sealed += s.drive().sealedBlocks() - sealedBefore;
        if (!written) return fail(state, "the write failed");

        const std::int64_t getsBefore = test::counterValue("GetCount");
        const std::int64_t hitsBefore = cacheHits();
        start = Clock::now();
        if (!readFile(path, driveBytes)) return fail(state, "the first read gave other bytes");
        readTime += Clock::now() - start;
        gets += test::counterValue("GetCount") - getsBefore;
        hits += cacheHits() - hitsBefore;

        waitForUploads();
        std::int64_t getsAt = test::counterValue("GetCount");
        start = Clock::now();
        if (!readFile(path, driveBytes)) return fail(state, "the read once uploaded gave other bytes");
        uploadedReadTime += Clock::now() - start;
        uploadedGets += test::counterValue("GetCount") - getsAt;

        // The first read's limit: the same blocks fetched from the service, and the drive's read
        // of them once more.
        const std::vector<HEHKeypair> keypairs = fileBlocks(s, path.filename().string());
        takeOutOfCache(keypairs);
        if (!fetchBlocks(keypairs, driveBytes, 1, fetchTime)) return fail(state, "getBlock gave other bytes");
        takeOutOfCache(keypairs);
        if (!fetchBlocks(keypairs, driveBytes, kFirstReadFetchThreads, fetchThreadsTime))
            return fail(state, "getBlock gave other bytes");
        takeOutOfCache(keypairs);
        getsAt = test::counterValue("GetCount");
        start = Clock::now();
        if (!readFile(path, driveBytes)) return fail(state, "the cold read gave other bytes");
        coldReadTime += Clock::now() - start;
        coldGets += test::counterValue("GetCount") - getsAt;

        if (s.crypt) {
            const std::filesystem::path cryptPath = s.crypt->path() / ("sequential-" + std::to_string(round));
            start = Clock::now();
            if (!writeFile(cryptPath, cryptBytes, cryptClosing))
                return fail(state, "the write on gocryptfs failed");
            cryptTime += Clock::now() - start;
            start = Clock::now();
            if (!readFile(cryptPath, cryptBytes)) return fail(state, "the first read on gocryptfs failed");
            cryptReadTime += Clock::now() - start;
            std::filesystem::remove(cryptPath);
        }
    }
    sequential.drive = megabytesPerSecond(round * bytes, driveTime);
    sequential.limit = megabytesPerSecond(round * bytes, limitTime);
    sequential.limitThreads = megabytesPerSecond(round * bytes, limitThreadsTime);
    sequential.encrypt = megabytesPerSecond(round * bytes, encryptTime);
    sequential.decrypt = megabytesPerSecond(round * bytes, decryptTime);
    sequential.firstRead = megabytesPerSecond(round * bytes, readTime);
    sequential.uploadedRead = megabytesPerSecond(round * bytes, uploadedReadTime);
    sequential.fetchLimit = megabytesPerSecond(round * bytes, fetchTime);
    sequential.fetchLimitThreads = megabytesPerSecond(round * bytes, fetchThreadsTime);
    sequential.coldRead = megabytesPerSecond(round * bytes, coldReadTime);
    const auto share = [](Clock::duration part, Clock::duration whole) {
        return whole.count() > 0 ? std::chrono::duration<double>(part) / std::chrono::duration<double>(whole)
                                 : 0.0;
    };
    sequential.driveClosingShare = share(driveClosing, driveTime);
    sequential.cryptClosingShare = share(cryptClosing, cryptTime);
    if (s.crypt) {
        sequential.crypt = megabytesPerSecond(round * bytes, cryptTime);
        sequential.cryptFirstRead = megabytesPerSecond(round * bytes, cryptReadTime);
    }
    // The block list is one call per file.
    sequential.callsPerBlock =
        static_cast<double>(calls - static_cast<std::int64_t>(round)) / static_cast<double>(round * blocks);
    sequential.sealedPerBlock = static_cast<double>(sealed) / static_cast<double>(round * blocks);
    sequential.getsPerBlock = static_cast<double>(gets) / static_cast<double>(round * blocks);
    sequential.hitsPerBlock = static_cast<double>(hits) / static_cast<double>(round * blocks);
    sequential.uploadedGetsPerBlock = static_cast<double>(uploadedGets) / static_cast<double>(round * blocks);
    sequential.coldGetsPerBlock = static_cast<double>(coldGets) / static_cast<double>(round * blocks);
    state.counters["drive_MBps"] = sequential.drive;
    state.counters["limit_MBps"] = sequential.limitThreads;
}

void BM_ChangedCloses(benchmark::State& state) {
    Setting& s = setting();
    const std::string data = randomBytes(kSmallFileSize, 7);
    std::uint64_t round = 0;
    Clock::duration elapsed{};
    std::uint64_t logWrites = 0;
    for (auto _ : state) {
        ++round;
        const std::uint64_t logsBefore = s.drive().recordedChanges();
        const auto start = Clock::now();
        for (int i = 0; i < smallFiles(); ++i) {
            const std::filesystem::path path =
                s.mount->path() / "many" / ("small-" + std::to_string(round) + "-" + std::to_string(i));
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0) return fail(state, "cannot create a file");
            const bool written = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
            if (::close(fd) != 0 || !written) return fail(state, "a write or close failed");
        }
        elapsed += Clock::now() - start;
        logWrites += s.drive().recordedChanges() - logsBefore;
    }
    closes.perSecond =
        static_cast<double>(round * smallFiles()) / std::chrono::duration<double>(elapsed).count();
    closes.logWrites = logWrites / round;
    state.counters["closes_per_s"] = closes.perSecond;
}

}  // namespace
}  // namespace nimbora

int main(int argc, char** argv) {
    using namespace nimbora;
    int exitCode = 0;
    if (!bench::startDriveBench(argc, argv, "drive write benchmarks", exitCode)) return exitCode;
    benchmark::RegisterBenchmark("drive/sequential_write_1MiB", BM_SequentialWrite)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("drive/changed_closes_4KiB", BM_ChangedCloses)
        ->UseRealTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    if (sequential.limit > 0) {
        const unsigned threads = blockSealerThreads();
        std::printf("%-36s %8.0f MB/s  (fsync and close %.0f%% of it)\n", "sequential write, 1 MiB writes",
                    sequential.drive, 100 * sequential.driveClosingShare);
        std::printf("  %-34s %8.0f MB/s  drive/limit %.2f (goal 0.8)\n",
                    ("writeBlock on " + std::to_string(threads) + " threads").c_str(),
                    sequential.limitThreads, sequential.drive / sequential.limitThreads);
        std::printf("  %-34s %8.0f MB/s  drive/limit %.2f\n", "writeBlock on 1 thread", sequential.limit,
                    sequential.drive / sequential.limit);
        if (sequential.crypt > 0)
            std::printf("  %-34s %8.0f MB/s  drive/gocryptfs %.2f (fsync and close %.0f%%)\n", "gocryptfs",
                        sequential.crypt, sequential.drive / sequential.crypt,
                        100 * sequential.cryptClosingShare);
        std::printf("  %-34s %8.0f MB/s\n", "encryptBlock alone, 1 thread", sequential.encrypt);
        std::printf("  %-34s %8.2f (%.2f stored by the sealer)\n", "writeBlock calls per block",
                    sequential.callsPerBlock, sequential.sealedPerBlock);
        std::printf("%-36s %8.0f MB/s  (%.2f \"GET:\" and %.2f found in \"cache\" per block)\n",
                    "first read after the write", sequential.firstRead, sequential.getsPerBlock,
                    sequential.hitsPerBlock);
        if (sequential.cryptFirstRead > 0)
            std::printf("  %-34s %8.0f MB/s  drive/gocryptfs %.2f\n", "gocryptfs", sequential.cryptFirstRead,
                        sequential.firstRead / sequential.cryptFirstRead);
        std::printf("  %-34s %8.0f MB/s  drive/limit %.2f\n", "getBlock out of \"cache\", 1 thread",
                    sequential.fetchLimit, sequential.firstRead / sequential.fetchLimit);
        std::printf(
            "  %-34s %8.0f MB/s  drive/limit %.2f\n",
            ("getBlock out of \"cache\", " + std::to_string(kFirstReadFetchThreads) + " threads").c_str(),
            sequential.fetchLimitThreads, sequential.firstRead / sequential.fetchLimitThreads);
        std::printf("  %-34s %8.0f MB/s  (%.2f \"GET:\" per block)\n", "the next read, uploads done",
                    sequential.uploadedRead, sequential.uploadedGetsPerBlock);
        std::printf("  %-34s %8.0f MB/s\n", "decryptBlock alone, 1 thread", sequential.decrypt);
        std::printf("  %-34s %8.0f MB/s  (%.2f \"GET:\" per block) drive/limit %.2f\n",
                    "the same, blocks out of \"cache\"", sequential.coldRead, sequential.coldGetsPerBlock,
                    sequential.coldRead / sequential.fetchLimitThreads);
    }
    if (closes.perSecond > 0) {
        std::printf("%-34s %8.0f closes/s, %llu changes recorded for %d closes\n",
                    "changed closes, 4 KiB files", closes.perSecond,
                    static_cast<unsigned long long>(closes.logWrites), smallFiles());
    }
    settingSlot().reset();
    test::stopDriveTestService();
    return wrongResult ? 1 : 0;
}
