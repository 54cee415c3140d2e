// Many small files through the drive, each beside its limits measured in the same run:
//   create   NIMBORA_SMALL_FILES files of 4 KiB (default 200; 5,000 for the figures),
//            each created, written once and closed, into a new folder of: the drive, a gocryptfs
//            mount of a folder on the same disk, and a bare libfuse passthrough of such a folder.
//            Goal: the drive at 0.5 of gocryptfs or more.
//   tree     NIMBORA_SMALL_TREE_FILES files (default 100; 1,000) into the folder of a drive whose
//            tree holds NIMBORA_SMALL_TREE_ENTRIES entries (default 2,000; 20,000), half of them
//            in that folder, and into an empty drive: time per file, grown over empty. Goal: 1.3
//            or less.
//   copy     cp -r of a source tree (this project's core/ folder: several hundred files, a few
//            MB) onto the drive and onto gocryptfs, NIMBORA_SMALL_COPY_ROUNDS times each (default
//            1; 5), taking turns. Goal: 0.5 of gocryptfs or more. NIMBORA_SMALL_COPY_FOLDER names
//            a subfolder of core/ to copy instead (the CI smoke run takes "facade", a few dozen).
// The copy runs first, before the other measures leave uploads queued behind them; the files
// into the grown tree go beside a drive no other measure wrote to.
// A pair with gocryptfs is skipped, with a message, when gocryptfs is not installed. Without a
// usable /dev/fuse nothing is measured. The CI smoke run's sizes are in this folder's
// CMakeLists.txt.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "bench/drive/BarePassthrough.h"
#include "bench/drive/DriveBench.h"
#include "core/blockstore/CacheAccessors.h"
#include "core/blockstore/CacheManager.h"
#include "core/transfer/CloudWriter.h"
#include "core/vfs/VirtualFilesystem.h"
#include "tests/support/core/TempDir.h"
#include "tests/support/drive/DriveTestSupport.h"
#include "tests/support/fuse/FuseTestSupport.h"

namespace nimbora {
namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::size_t kSmallFileSize = 4096;

int countFrom(const char* variable, int fallback) {
    const char* text = std::getenv(variable);
    const long value = text != nullptr ? std::strtol(text, nullptr, 10) : fallback;
    return static_cast<int>(value > 0 ? value : fallback);
}

int createFiles() {
    return countFrom("NIMBORA_SMALL_FILES", 200);
}
int treeFiles() {
    return countFrom("NIMBORA_SMALL_TREE_FILES", 100);
}
int treeEntries() {
    return countFrom("NIMBORA_SMALL_TREE_ENTRIES", 2000);
}
int copyRounds() {
    return countFrom("NIMBORA_SMALL_COPY_ROUNDS", 1);
}

// The tree the copy takes: core/, or its subfolder NIMBORA_SMALL_COPY_FOLDER (a plain name);
// nothing when the variable names no such folder.
std::optional<fs::path> copySource() {
    const fs::path core = fs::path(NIMBORA_SOURCE_DIR) / "core";
    const char* text = std::getenv("NIMBORA_SMALL_COPY_FOLDER");
    if (text == nullptr || *text == '\0') return core;
    const std::string name = text;
    const bool plain = std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return std::isalnum(c) != 0 || c == '_' || c == '-';
    });
    if (!plain || !fs::is_directory(core / name)) return std::nullopt;
    return core / name;
}

std::atomic<bool> wrongResult{false};

void fail(benchmark::State& state, const std::string& what) {
    wrongResult = true;
    state.SkipWithError(what.c_str());
}

double seconds(Clock::duration elapsed) {
    return std::chrono::duration<double>(elapsed).count();
}

// `count` files of 4 KiB, named `prefix` and a number, created, written and closed in `folder`
// (made when missing); the time taken, or nothing when a call failed.
std::optional<Clock::duration> createSmallFiles(const fs::path& folder, int count, const std::string& data,
                                                const std::string& prefix = "f") {
    const auto start = Clock::now();
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return std::nullopt;
    for (int i = 0; i < count; ++i) {
        const fs::path path = folder / (prefix + std::to_string(i) + ".txt");
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) return std::nullopt;
        const bool written = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
        if (::close(fd) != 0 || !written) return std::nullopt;
    }
    return Clock::now() - start;
}

// Waits (at most ten minutes) until the uploads the drive queued are done, so that a measure does
// not pay for the files of the one before it: with a long queue a store uploads at once.
void waitForUploads() {
    const auto deadline = Clock::now() + std::chrono::minutes(10);
    while (Clock::now() < deadline &&
           (CloudWriter_ThreadGroup::queue()->size() > 0 || !outgoingCache()->listBlockIds().empty())) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// An empty cloud folder, or one holding `entries` files: half in the folder "/many", the rest
// spread over folders of 500, on a drive.
struct BenchDrive {
    BenchDrive(bench::DriveBenchProcess& process, const std::string& name, int entries) {
        folder =
            test::buildFolder(process.tree.path() / name, 0, name, (process.home.path() / name).string());
        for (int i = 0; i < entries; ++i) {
            const bool many = i < entries / 2;
            const std::string dir = many ? std::string("/many") : "/tree" + std::to_string(i / 500);
            if (many ? i == 0 : i % 500 == 0) {
                auto made = std::make_shared<VFSEntry>();
                made->type = kDirectoryEntry;
                folder->createEntry(dir, 0755, made);
                folder->getDirectoryEntries(dir);
            }
            folder->createEntry(dir + "/entry-" + std::to_string(i), 0644, nullptr);
        }
        folder->uuidSync().adoptChildren(folder->folderUuid(), *folder);
        folder->saveLocalManifest({});
        mount = std::make_unique<test::DriveMount>(folder, (process.home.path() / name).string());
        if (!mount->waitMounted()) throw std::runtime_error("the drive did not mount");
    }

    std::shared_ptr<VirtualFilesystem> folder;
    std::unique_ptr<test::DriveMount> mount;
};

struct Setting {
    bench::DriveBenchProcess process{"drive-small"};
    std::unique_ptr<BenchDrive> empty;
    std::unique_ptr<BenchDrive> fresh;  // empty, for the grown tree's comparison alone
    std::unique_ptr<BenchDrive> grown;
    std::unique_ptr<bench::CryptMount> crypt;
    test::TempDir bareBacking{"small-bench-bare"};
    test::TempDir barePoint{"small-bench-bare-mount"};
    std::unique_ptr<bench::BarePassthrough> bare;

    Setting() {
        for (const char* name : {"Empty", "Fresh", "Grown"})
            fs::create_directories(process.tree.path() / name);
        empty = std::make_unique<BenchDrive>(process, "Empty", 0);
        fresh = std::make_unique<BenchDrive>(process, "Fresh", 0);
        grown = std::make_unique<BenchDrive>(process, "Grown", treeEntries());
        if (bench::CryptMount::installed()) {
            crypt = std::make_unique<bench::CryptMount>();
            if (!crypt->mounted()) throw std::runtime_error("gocryptfs did not mount");
        } else {
            std::printf("gocryptfs is not installed: the pairs with gocryptfs are skipped\n");
        }
        bare = std::make_unique<bench::BarePassthrough>();
        if (!bare->start(bareBacking.path(), barePoint.path())) bare.reset();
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

struct Figures {
    double drive = 0;  // files per second
    double crypt = 0;
    double bare = 0;
    double emptyPerFile = 0;  // seconds
    double grownPerFile = 0;
    double copyDrive = 0;  // seconds
    double copyCrypt = 0;
    std::uintmax_t copyFiles = 0;
    std::uintmax_t copyBytes = 0;
} figures;

void BM_CreateSmallFiles(benchmark::State& state) {
    Setting& s = setting();
    const std::string data = bench::randomBytes(kSmallFileSize, 11);
    const int count = createFiles();
    int round = 0;
    Clock::duration drive{}, crypt{}, bare{};
    for (auto _ : state) {
        ++round;
        const std::string name = "create-" + std::to_string(round);
        waitForUploads();
        const auto onDrive = createSmallFiles(s.empty->mount->path() / name, count, data);
        if (!onDrive) return fail(state, "creating files on the drive failed");
        drive += *onDrive;
        if (s.crypt) {
            const auto onCrypt = createSmallFiles(s.crypt->path() / name, count, data);
            if (!onCrypt) return fail(state, "creating files on gocryptfs failed");
            crypt += *onCrypt;
        }
        if (s.bare) {
            const auto onBare = createSmallFiles(s.barePoint.path() / name, count, data);
            if (!onBare) return fail(state, "creating files on the passthrough failed");
            bare += *onBare;
        }
    }
    const double files = static_cast<double>(round) * count;
    figures.drive = files / seconds(drive);
    if (s.crypt) figures.crypt = files / seconds(crypt);
    if (s.bare) figures.bare = files / seconds(bare);
    state.counters["drive_files_per_s"] = figures.drive;
}

void BM_FilesIntoAGrownTree(benchmark::State& state) {
    Setting& s = setting();
    const std::string data = bench::randomBytes(kSmallFileSize, 12);
    const int count = treeFiles();
    constexpr int kTurns = 8;  // each side takes every other turn, with a part of the files
    int round = 0;
    Clock::duration empty{}, grown{};
    for (auto _ : state) {
        ++round;
        for (int turn = 0; turn < kTurns; ++turn) {
            const bool toGrown = (round + turn) % 2 == 0;
            BenchDrive& target = toGrown ? *s.grown : *s.fresh;
            const std::string prefix = "r" + std::to_string(round) + "t" + std::to_string(turn) + "-";
            waitForUploads();
            // Into the folder that holds half the tree's entries already.
            const auto taken =
                createSmallFiles(target.mount->path() / "many", count * 2 / kTurns, data, prefix);
            if (!taken) return fail(state, "creating files on a drive failed");
            (toGrown ? grown : empty) += *taken;
        }
    }
    figures.emptyPerFile = seconds(empty) / (static_cast<double>(round) * count);
    figures.grownPerFile = seconds(grown) / (static_cast<double>(round) * count);
    state.counters["grown_over_empty"] = figures.grownPerFile / figures.emptyPerFile;
}

void BM_CopySourceTree(benchmark::State& state) {
    Setting& s = setting();
    const std::optional<fs::path> from = copySource();
    if (!from) return fail(state, "NIMBORA_SMALL_COPY_FOLDER names no subfolder of core/");
    const fs::path& source = *from;
    figures.copyFiles = 0;
    figures.copyBytes = 0;
    for (const auto& item : fs::recursive_directory_iterator(source)) {
        if (!item.is_regular_file()) continue;
        ++figures.copyFiles;
        figures.copyBytes += item.file_size();
    }
    int rounds = 0;
    Clock::duration drive{}, crypt{};
    const auto copyOnto = [&](const fs::path& target, Clock::duration& total) {
        waitForUploads();
        const auto start = Clock::now();
        const bool copied =
            bench::runShell("cp -r " + bench::shellQuoted(source) + " " + bench::shellQuoted(target));
        total += Clock::now() - start;
        return copied;
    };
    for (auto _ : state) {
        for (int round = 1; round <= copyRounds(); ++round) {
            ++rounds;
            const std::string name = "copy-" + std::to_string(round);
            for (int turn = 0; turn < 2; ++turn) {
                const bool cryptTurn = (round + turn) % 2 == 0;
                if (cryptTurn && s.crypt && !copyOnto(s.crypt->path() / name, crypt))
                    return fail(state, "cp -r onto gocryptfs failed");
                if (!cryptTurn && !copyOnto(s.empty->mount->path() / name, drive))
                    return fail(state, "cp -r onto the drive failed");
            }
        }
    }
    const int round = rounds;
    figures.copyDrive = seconds(drive) / round;
    if (s.crypt) figures.copyCrypt = seconds(crypt) / round;
    state.counters["drive_s"] = figures.copyDrive;
}

void printFigures() {
    std::printf("\ncp -r of %ju files, %.1f MB (%d rounds, time per copy):\n", figures.copyFiles,
                static_cast<double>(figures.copyBytes) / 1e6, copyRounds());
    std::printf("  %-28s %8.2f s\n", "drive", figures.copyDrive);
    if (figures.copyCrypt > 0) {
        std::printf("  %-28s %8.2f s   drive/gocryptfs speed %.2f (goal 0.5)\n", "gocryptfs",
                    figures.copyCrypt, figures.copyCrypt / figures.copyDrive);
    }
    std::printf("%d files of 4 KiB created, written and closed:\n", createFiles());
    std::printf("  %-28s %8.0f files/s\n", "drive", figures.drive);
    if (figures.crypt > 0) {
        std::printf("  %-28s %8.0f files/s   drive/gocryptfs %.2f (goal 0.5)\n", "gocryptfs", figures.crypt,
                    figures.drive / figures.crypt);
    }
    if (figures.bare > 0) {
        std::printf("  %-28s %8.0f files/s   drive/bare %.2f\n", "bare libfuse passthrough", figures.bare,
                    figures.drive / figures.bare);
    }
    std::printf("%d files into a tree of %d entries vs into an empty drive:\n", treeFiles(), treeEntries());
    std::printf("  %-28s %8.3f ms/file   empty %.3f ms/file   ratio %.2f (goal 1.3 or less)\n", "grown tree",
                figures.grownPerFile * 1000, figures.emptyPerFile * 1000,
                figures.grownPerFile / figures.emptyPerFile);
}

}  // namespace
}  // namespace nimbora

int main(int argc, char** argv) {
    using namespace nimbora;
    int exitCode = 0;
    if (!bench::startDriveBench(argc, argv, "drive small-file benchmarks", exitCode)) return exitCode;
    using Measure = void (*)(benchmark::State&);
    const std::pair<const char*, Measure> measures[] = {
        {"drive/copy_source_tree", BM_CopySourceTree},
        {"drive/create_small_files_4KiB", BM_CreateSmallFiles},
        {"drive/files_into_a_grown_tree", BM_FilesIntoAGrownTree}};
    for (const auto& [name, measure] : measures) {
        benchmark::RegisterBenchmark(name, measure)
            ->UseRealTime()
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!wrongResult) printFigures();
    settingSlot().reset();
    test::stopDriveTestService();
    return wrongResult ? 1 : 0;
}
