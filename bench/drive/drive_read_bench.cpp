// Reading one file of random bytes through a mounted drive, each pass on a new descriptor with the
// page cache dropped, beside a limit measured in the same run:
//   warm sequential  1 MiB reads, every block in "cache"; limit: the kit mounted with a
//                    passthrough handler set reading a plain copy of the file on the cache's
//                    file system;
//   warm random      128 KiB reads at random offsets, blocks in "cache"; limit: the same
//                    passthrough reading the enclosing 512 KiB block for each request;
//   cold sequential  1 MiB reads, "cache" emptied, blocks on the local service, read-ahead on
//                    and off; limit: BlockTransfer::getBlock of the same blocks in order, cold,
//                    on one thread.
// The cold rows print the "GET:" and "PRE:" lines the service received and the prefetch hits
// (blocks the reader found in "cache", put there by the read-ahead workers).
//
// The file has NIMBORA_DRIVE_BENCH_MIB MiB (default 16; the CI smoke run takes 2; 256 for the
// figures of bench/README.md). Without a usable /dev/fuse nothing is measured.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/drive/DriveBench.h"
#include "core/blockstore/BlockCipher.h"
#include "core/blockstore/CacheAccessors.h"
#include "core/blockstore/CacheManager.h"
#include "core/drive/DriveMount.h"
#include "core/drive/DriveReadAhead.h"
#include "core/runtime/CoreThreadGroups.h"
#include "core/runtime/Hex.h"
#include "core/session/ProcessStores.h"
#include "core/transfer/BlockTransfer.h"
#include "core/vfs/VirtualFilesystem.h"
#include "platform/fskit/ECBFSError.h"
#include "platform/fskit/KitFileSystem.h"
#include "tests/support/core/ScopedEnvironment.h"
#include "tests/support/core/TempDir.h"
#include "tests/support/drive/DriveTestSupport.h"
#include "tests/support/fuse/FuseTestSupport.h"
#include "tests/support/stores/StoreTestSupport.h"

namespace nimbora {
namespace {

using bench::megabytesPerSecond;
using bench::randomBytes;

using fskit::FileTime;
using fskit::KitFileObject;
using fskit::KitFileSystem;
using fskit::KitHandle;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kSequentialRead = 1 << 20;
constexpr std::size_t kRandomRead = 128 << 10;

std::atomic<bool> wrongResult{false};

void fail(benchmark::State& state, const std::string& what) {
    wrongResult = true;
    state.SkipWithError(what.c_str());
}

// ---- The limit's handler set: one file, "/data", read from a plain copy.

int plainCopy = -1;                        // descriptor of the plain copy
std::atomic<bool> wholeBlockReads{false};  // read the enclosing 512 KiB block per request

// Every one of the kit's twenty named events bound, as few lines as a handler set can have.
class PassthroughDrive : public KitFileSystem {
  public:
    PassthroughDrive() {
        OnMount = [](KitFileSystem*) {};
        OnUnmount = [](KitFileSystem*) {};
        OnGetVolumeSize = [](KitFileSystem*, std::uint64_t& total, std::uint64_t& free) {
            total = free = std::uint64_t{1} << 40;
        };
        OnGetVolumeLabel = [](KitFileSystem*, wchar_t*) {};
        OnSetVolumeLabel = [](KitFileSystem*, const std::wstring&) {};
        OnGetVolumeId = [](KitFileSystem*, std::uint32_t& id) { id = 1; };
        OnCreateFile = [](KitFileSystem*, const std::wstring&, std::uint32_t, std::uint32_t, std::uint32_t,
                          KitHandle&) { throw fskit::ECBFSError(fskit::kErrorAccessDenied); };
        OnCloseFile = [](KitFileSystem*, KitFileObject&, KitHandle) {};
        OnEnumerateDirectory = [](KitFileSystem*, KitFileObject&, KitHandle&, const std::wstring*,
                                  std::uint32_t, bool, bool& found, wchar_t*, std::uint32_t&, std::uint32_t&,
                                  std::uint32_t&, FileTime&, FileTime&, FileTime&, std::uint64_t&,
                                  std::uint64_t&, std::uint64_t&, std::uint32_t&) { found = false; };
        OnCloseEnumeration = [](KitFileSystem*, KitFileObject&, KitHandle) {};
        OnSetAllocationSize = [](KitFileSystem*, KitFileObject&, KitHandle, std::uint64_t) {};
        OnSetEndOfFile = [](KitFileSystem*, KitFileObject&, KitHandle, std::uint64_t) {};
        OnSetFileAttributes = [](KitFileSystem*, KitFileObject&, KitHandle, const FileTime*, const FileTime*,
                                 const FileTime*, std::uint32_t) {};
        OnCanFileBeDeleted = [](KitFileSystem*, KitFileObject&, bool& allowed) { allowed = false; };
        OnDeleteFile = [](KitFileSystem*, KitFileObject&) {};
        OnRenameOrMoveFile = [](KitFileSystem*, KitFileObject&, const std::wstring&) {
            throw fskit::ECBFSError(fskit::kErrorAccessDenied);
        };
        OnWriteFile = [](KitFileSystem*, KitFileObject&, KitHandle, std::int64_t, const void*, std::uint32_t,
                         std::uint32_t&) { throw fskit::ECBFSError(fskit::kErrorAccessDenied); };
        OnOpenFile = [](KitFileSystem*, const std::wstring& name, std::uint32_t, std::uint32_t,
                        KitHandle& context) {
            if (name != L"/data" && name != L"/") throw fskit::ECBFSError(2);
            context = 1;
        };
        OnGetFileInfo = [](KitFileSystem*, const std::wstring& name, bool& exists, FileTime&, FileTime&,
                           FileTime&, std::uint64_t& size, std::uint64_t& allocation, std::uint64_t&,
                           std::uint32_t& attributes, std::uint32_t&, std::uint32_t&, FileTime&) {
            exists = name == L"/data";
            size = allocation = bench::driveBenchBytes();
            attributes = fskit::kAttributeNormal;
        };
        OnReadFile = [](KitFileSystem*, KitFileObject&, KitHandle, std::int64_t position, void* buffer,
                        std::uint32_t size, std::uint32_t& done) {
            const auto offset = static_cast<std::uint64_t>(position);
            if (offset >= bench::driveBenchBytes()) return;
            const auto count =
                static_cast<std::uint32_t>(std::min<std::uint64_t>(size, bench::driveBenchBytes() - offset));
            if (!wholeBlockReads.load()) {
                const ssize_t got = ::pread(plainCopy, buffer, count, position);
                done = got > 0 ? static_cast<std::uint32_t>(got) : 0;
                return;
            }
            // As the drive does: each enclosing block whole, then the part of it asked for.
            thread_local std::vector<char> block(kBlockSize);
            auto* out = static_cast<char*>(buffer);
            while (done < count) {
                const std::uint64_t at = offset + done;
                const std::uint64_t start = at / kBlockSize * kBlockSize;
                const ssize_t got = ::pread(plainCopy, block.data(), kBlockSize, static_cast<off_t>(start));
                const std::uint64_t within = at - start;
                if (got <= 0 || static_cast<std::uint64_t>(got) <= within) return;
                const auto part = static_cast<std::uint32_t>(
                    std::min<std::uint64_t>(count - done, static_cast<std::uint64_t>(got) - within));
                std::memcpy(out + done, block.data() + within, part);
                done += part;
            }
        };
    }
};

// ---- The setting: stores, the local service, a folder of one file and its mounted drive.

struct Setting {
    bench::DriveBenchProcess process{"drive-bench"};
    std::string content;
    std::shared_ptr<VirtualFilesystem> folder;
    std::unique_ptr<test::DriveMount> mount;
    PassthroughDrive passthrough;
    std::filesystem::path driveFile;
    std::filesystem::path limitFile;
    std::vector<HEHKeypair> keypairs;  // see blocks()

    Setting() {
        content = randomBytes(bench::driveBenchBytes(), 20261216);
        test::writeFile(process.tree.path() / "data", content);
        folder = test::buildFolder(process.tree.path(), 0, "Bench", (process.home.path() / "Bench").string());
        mount = std::make_unique<test::DriveMount>(folder, (process.home.path() / "Bench").string());
        if (!mount->waitMounted()) throw std::runtime_error("the drive did not mount");
        driveFile = mount->path() / "data";

        // The plain copy lies on the file system of the block stores.
        const std::filesystem::path copy = process.stores.path() / "plain-copy";
        test::writeFile(copy, content);
        plainCopy = ::open(copy.c_str(), O_RDONLY | O_CLOEXEC);
        std::filesystem::create_directory(process.home.path() / "Passthrough");
        passthrough.setWorkerThreadCount(2);
        passthrough.createStorage();
        passthrough.addMountingPoint(process.home.path() / "Passthrough", 0x20000);
        passthrough.mountMedia(600000);
        limitFile = process.home.path() / "Passthrough" / "data";
    }
    ~Setting() {
        if (passthrough.storageExists()) passthrough.deleteStorage(true);
        mount.reset();
        if (plainCopy >= 0) ::close(plainCopy);
    }

    // The file's entry with its block map as the drive loaded it.
    VFSEntryPtr entry() const { return folder->getEntry("/data"); }

    // Gives the drive a new entry for the file, its block map not loaded: the marks of earlier
    // read-ahead are gone, as for a file read for the first time.
    void refileEntry() const {
        std::lock_guard lock(folder->treeLock());
        const VFSEntryPtr copy = entry()->copy();
        copy->blockMap.clear();
        copy->blockMapLoaded = false;
        folder->getDirectoryEntries("/");
        folder->deleteEntry("/data", false, false);
        folder->createEntry("/data", 0644, copy);
    }

    // The keypairs of the file's blocks, in order, read from its block list once.
    const std::vector<HEHKeypair>& blocks() {
        if (keypairs.empty()) {
            VFSEntryPtr list;
            {
                std::lock_guard lock(folder->treeLock());
                list = entry()->copy();
            }
            list->blockMap.clear();
            list->blockMapLoaded = false;
            BlockTransfer transfer;
            if (!list->loadBlockList(transfer)) throw std::runtime_error("the block list cannot be read");
            keypairs.resize(list->blockMap.size());
            for (const auto& [index, record] : list->blockMap) keypairs[index] = record.keypair;
        }
        return keypairs;
    }

    void emptyCache() {
        for (const HEHKeypair& keypair : blocks()) blockCache()->removeBlock(hexEncode(keypair.blockId));
    }
};

std::unique_ptr<Setting>& settingSlot() {
    static std::unique_ptr<Setting> slot;
    return slot;
}

Setting& setting() {
    if (!settingSlot()) settingSlot() = std::make_unique<Setting>();
    return *settingSlot();
}

// ---- Passes.

// Opens `path` anew with the page cache dropped and reads `reads` requests of `size` bytes at the
// offsets `offsetAt` gives; false when a byte differs from the content.
template <class OffsetAt>
bool readPass(const std::filesystem::path& path, std::size_t size, std::size_t reads, OffsetAt offsetAt) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    std::vector<char> buffer(size);
    const std::string& content = setting().content;
    bool right = true;
    for (std::size_t i = 0; i < reads && right; ++i) {
        const std::uint64_t offset = offsetAt(i);
        const ssize_t got = ::pread(fd, buffer.data(), size, static_cast<off_t>(offset));
        const std::size_t expected = std::min<std::uint64_t>(size, content.size() - offset);
        right = got == static_cast<ssize_t>(expected) &&
                std::memcmp(buffer.data(), content.data() + offset, expected) == 0;
    }
    ::close(fd);
    return right;
}

bool sequentialPass(const std::filesystem::path& path) {
    const std::size_t reads = (bench::driveBenchBytes() + kSequentialRead - 1) / kSequentialRead;
    return readPass(path, kSequentialRead, reads, [](std::size_t i) { return i * kSequentialRead; });
}

bool randomPass(const std::filesystem::path& path, std::uint64_t seed) {
    std::vector<std::uint64_t> offsets(bench::driveBenchBytes() / kRandomRead);
    std::mt19937_64 random(seed);
    for (std::uint64_t& offset : offsets) offset = random() % (bench::driveBenchBytes() - kRandomRead);
    return readPass(path, kRandomRead, offsets.size(), [&](std::size_t i) { return offsets[i]; });
}

template <class Pass>
bool timed(Clock::duration& elapsed, Pass pass) {
    const auto start = Clock::now();
    const bool right = pass();
    elapsed += Clock::now() - start;
    return right;
}

std::size_t linesReceived(const std::string& word) {
    std::size_t count = 0;
    for (const std::string& line : test::driveTestService().receivedLines())
        count += line.rfind(word + ":", 0) == 0;
    return count;
}

std::int64_t cacheHits() {
    return test::counterValue("BlocksReadFromCacheCount") + test::counterValue("BlocksReadFromMemoryCount");
}

// ---- Rows. Drive and limit take turns within each round, so both see the same load.

struct Row {
    double drive = 0;
    double limit = 0;
};
Row warmSequential, warmRandom, coldOn, coldOff;
struct ColdCounts {
    std::size_t gets = 0;
    std::size_t hints = 0;
    std::int64_t hits = 0;
    std::uint64_t rounds = 0;
} countsOn, countsOff;

void BM_WarmSequential(benchmark::State& state) {
    Setting& s = setting();
    setDriveReadAhead(true);
    if (!sequentialPass(s.driveFile) || !sequentialPass(s.limitFile)) return fail(state, "wrong bytes");
    Clock::duration driveTime{}, limitTime{};
    std::uint64_t rounds = 0;
    for (auto _ : state) {
        if (!timed(driveTime, [&] { return sequentialPass(s.driveFile); }) ||
            !timed(limitTime, [&] { return sequentialPass(s.limitFile); }))
            return fail(state, "wrong bytes");
        ++rounds;
    }
    warmSequential = {megabytesPerSecond(rounds * bench::driveBenchBytes(), driveTime),
                      megabytesPerSecond(rounds * bench::driveBenchBytes(), limitTime)};
    state.counters["drive_MBps"] = warmSequential.drive;
    state.counters["limit_MBps"] = warmSequential.limit;
}

void BM_WarmRandom(benchmark::State& state) {
    Setting& s = setting();
    setDriveReadAhead(true);
    if (!sequentialPass(s.driveFile)) return fail(state, "wrong bytes");  // every block in "cache"
    Clock::duration driveTime{}, limitTime{};
    std::uint64_t rounds = 0;
    const std::uint64_t bytes = bench::driveBenchBytes() / kRandomRead * kRandomRead;
    for (auto _ : state) {
        wholeBlockReads = true;
        const bool right = timed(driveTime, [&] { return randomPass(s.driveFile, rounds); }) &&
                           timed(limitTime, [&] { return randomPass(s.limitFile, rounds); });
        wholeBlockReads = false;
        if (!right) return fail(state, "wrong bytes");
        ++rounds;
    }
    warmRandom = {megabytesPerSecond(rounds * bytes, driveTime),
                  megabytesPerSecond(rounds * bytes, limitTime)};
    state.counters["drive_MBps"] = warmRandom.drive;
    state.counters["limit_MBps"] = warmRandom.limit;
}

// Waits (at most a minute) until the read-ahead workers have nothing queued or in flight, so that
// a pass starts from an empty "cache" that stays empty.
void waitForPrefetchIdle() {
    const auto deadline = Clock::now() + std::chrono::minutes(1);
    while ((BlockPrefetch_ThreadGroup::queue()->size() > 0 || activeFetchCount() > 0) &&
           Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// One cold pass through the drive: a new entry, an empty "cache", read-ahead as `readAhead`.
bool coldDrivePass(bool readAhead, Clock::duration& elapsed, ColdCounts& counts) {
    Setting& s = setting();
    waitForPrefetchIdle();
    s.refileEntry();
    s.emptyCache();
    setDriveReadAhead(readAhead);
    const std::size_t gets = linesReceived("GET");
    const std::size_t hints = linesReceived("PRE");
    const std::int64_t hits = cacheHits();
    const bool right = timed(elapsed, [&] { return sequentialPass(s.driveFile); });
    setDriveReadAhead(true);
    counts.gets += linesReceived("GET") - gets;
    counts.hints += linesReceived("PRE") - hints;
    counts.hits += cacheHits() - hits;
    ++counts.rounds;
    return right;
}

bool coldLimitPass(Clock::duration& elapsed) {
    Setting& s = setting();
    waitForPrefetchIdle();
    const std::vector<HEHKeypair> blocks = s.blocks();
    s.emptyCache();
    BlockTransfer transfer;
    std::string block;
    std::uint64_t offset = 0;
    bool right = true;
    const auto start = Clock::now();
    for (const HEHKeypair& keypair : blocks) {
        right = right && transfer.getBlock(keypair, block) &&
                std::memcmp(block.data(), s.content.data() + offset, block.size()) == 0;
        offset += block.size();
    }
    elapsed += Clock::now() - start;
    return right && offset == bench::driveBenchBytes();
}

void BM_ColdSequential(benchmark::State& state) {
    Clock::duration onTime{}, offTime{}, limitTime{};
    std::uint64_t rounds = 0;
    for (auto _ : state) {
        if (!coldDrivePass(true, onTime, countsOn) || !coldDrivePass(false, offTime, countsOff) ||
            !coldLimitPass(limitTime))
            return fail(state, "wrong bytes");
        ++rounds;
    }
    const double limit = megabytesPerSecond(rounds * bench::driveBenchBytes(), limitTime);
    coldOn = {megabytesPerSecond(rounds * bench::driveBenchBytes(), onTime), limit};
    coldOff = {megabytesPerSecond(rounds * bench::driveBenchBytes(), offTime), limit};
    state.counters["readahead_MBps"] = coldOn.drive;
    state.counters["no_readahead_MBps"] = coldOff.drive;
    state.counters["limit_MBps"] = limit;
}

void printRow(const char* name, const Row& row, double goal) {
    if (row.limit <= 0) return;
    std::printf("%-34s %8.0f MB/s  limit %8.0f MB/s  ratio %.2f (goal %.1f)\n", name, row.drive, row.limit,
                row.drive / row.limit, goal);
}

void printCounts(const char* name, const ColdCounts& counts, std::size_t blocks) {
    // The hits count the block list too, read from "cache" once at each open.
    if (counts.rounds == 0) return;
    std::printf("%-34s per pass: %zu \"GET:\", %zu \"PRE:\", %lld of %zu blocks prefetch hits\n", name,
                counts.gets / counts.rounds, counts.hints / counts.rounds,
                static_cast<long long>(counts.hits / static_cast<std::int64_t>(counts.rounds)), blocks);
}

}  // namespace
}  // namespace nimbora

int main(int argc, char** argv) {
    using namespace nimbora;
    int exitCode = 0;
    if (!bench::startDriveBench(argc, argv, "drive read benchmarks", exitCode)) return exitCode;
    benchmark::RegisterBenchmark("drive/warm_sequential_1MiB", BM_WarmSequential)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("drive/warm_random_128KiB", BM_WarmRandom)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("drive/cold_sequential_1MiB", BM_ColdSequential)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    const std::size_t blocks = (bench::driveBenchBytes() + kBlockSize - 1) / kBlockSize;
    printRow("warm sequential, 1 MiB reads", warmSequential, 0.7);
    printRow("warm random, 128 KiB reads", warmRandom, 0.7);
    printRow("cold sequential, read-ahead on", coldOn, 0.8);
    printRow("cold sequential, read-ahead off", coldOff, 0.8);
    printCounts("cold, read-ahead on", countsOn, blocks);
    printCounts("cold, read-ahead off", countsOff, blocks);
    settingSlot().reset();
    test::stopDriveTestService();
    return wrongResult ? 1 : 0;
}
