// Writing through a mounted drive, beside a limit measured in the same run:
//   sequential write  a file of random bytes written with 1 MiB writes, then fsync and close;
//                     limit: writeBlock of 512 KiB blocks of other random bytes of the same size
//                     on one thread into the same stores (the block pipeline: encryption and
//                     staging). Beside them encryptBlock alone, and the writeBlock calls the
//                     drive made per block.
//   changed closes    1,000 files of 4 KiB, each created, written and closed, in a folder of
//                     10,000 entries: closes per second and the changes they recorded
//                     (each close that stored a change returns once the change journal holds it).
//
// The file has NIMBORA_DRIVE_BENCH_MIB MiB (default 16, a smoke run; 256 for the figures of
// bench/README.md). Without a usable /dev/fuse nothing is measured.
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
#include <string>

#include "bench/drive/DriveBench.h"
#include "core/blockstore/BlockCipher.h"
#include "core/drive/DriveMap.h"
#include "core/drive/DriveMount.h"
#include "core/drive/WinCBFS.h"
#include "core/session/ProcessStores.h"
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
// Files of the changed-closes run: NIMBORA_DRIVE_BENCH_FILES, 100 when unset (the CI smoke run),
// 1,000 for the figures.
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

std::atomic<bool> wrongResult{false};

void fail(benchmark::State& state, const std::string& what) {
    wrongResult = true;
    state.SkipWithError(what.c_str());
}

struct Setting {
    bench::DriveBenchProcess process{"drive-wbench"};
    std::shared_ptr<VirtualFilesystem> folder;
    std::unique_ptr<test::DriveMount> mount;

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
    double encrypt = 0;
    double callsPerBlock = 0;
} sequential;

struct Closes {
    double perSecond = 0;
    std::uint64_t logWrites = 0;
} closes;

void BM_SequentialWrite(benchmark::State& state) {
    Setting& s = setting();
    const std::uint64_t bytes = bench::driveBenchBytes();
    const std::uint64_t blocks = (bytes + kBlockSize - 1) / kBlockSize;
    std::uint64_t round = 0;
    Clock::duration driveTime{}, limitTime{}, encryptTime{};
    std::int64_t calls = 0;
    for (auto _ : state) {
        ++round;
        // Fresh bytes for every pass and for each side, so that every block is new to the stores.
        const std::string limitBytes = randomBytes(bytes, 2 * round);
        const std::string driveBytes = randomBytes(bytes, 2 * round + 1);

        auto start = Clock::now();
        for (std::uint64_t at = 0; at < bytes; at += kBlockSize) {
            HEHKeypair keypair;
            encryptBlock(reinterpret_cast<const std::uint8_t*>(limitBytes.data() + at), kBlockSize, &keypair);
        }
        encryptTime += Clock::now() - start;

        start = Clock::now();
        for (std::uint64_t at = 0; at < bytes; at += kBlockSize) {
            HEHKeypair keypair;
            if (!writeBlock(reinterpret_cast<const std::uint8_t*>(limitBytes.data() + at), kBlockSize,
                            keypair, 1, true))
                return fail(state, "writeBlock failed");
        }
        limitTime += Clock::now() - start;

        const std::filesystem::path path = s.mount->path() / ("sequential-" + std::to_string(round));
        const std::int64_t before = writeBlockCalls();
        start = Clock::now();
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return fail(state, "cannot create the file");
        bool right = true;
        for (std::uint64_t at = 0; at < bytes && right; at += kWriteSize) {
            right = ::write(fd, driveBytes.data() + at, kWriteSize) == static_cast<ssize_t>(kWriteSize);
        }
        right = right && ::fsync(fd) == 0;
        right = ::close(fd) == 0 && right;
        driveTime += Clock::now() - start;
        calls += writeBlockCalls() - before;
        if (!right) return fail(state, "the write failed");
    }
    sequential.drive = megabytesPerSecond(round * bytes, driveTime);
    sequential.limit = megabytesPerSecond(round * bytes, limitTime);
    sequential.encrypt = megabytesPerSecond(round * bytes, encryptTime);
    // The block list is one call per file.
    sequential.callsPerBlock =
        static_cast<double>(calls - static_cast<std::int64_t>(round)) / static_cast<double>(round * blocks);
    state.counters["drive_MBps"] = sequential.drive;
    state.counters["limit_MBps"] = sequential.limit;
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
        std::printf("%-34s %8.0f MB/s  limit %8.0f MB/s  ratio %.2f (goal 0.8)\n",
                    "sequential write, 1 MiB writes", sequential.drive, sequential.limit,
                    sequential.drive / sequential.limit);
        std::printf("%-34s %8.0f MB/s\n", "encryptBlock alone", sequential.encrypt);
        std::printf("%-34s %8.2f\n", "writeBlock calls per block", sequential.callsPerBlock);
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
