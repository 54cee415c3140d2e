// The folder mirror, in one run:
//   scan   the start-up scan of a sync folder (MirrorVFS::scanSyncFolder) of 100 folders of 100
//          small files whose tree and records agree, so it changes nothing. Its limit: a walk of
//          the same folder that reads each file's record once (one decrypt each); the bare walk is
//          printed too. Goal: the scan takes at most 1.5 times the limit.
//   copy   writeLocalCopy of a 64 MiB file from the local service over loopback TLS, its blocks
//          dropped from the block cache before each copy. Its limit: BlockTransfer::getBlock of
//          the same blocks, dropped from the cache the same way. Goal: at least 0.8 of its MB/s.
// Times are wall-clock seconds; the summary prints each figure, its limit and the ratio.
//
// The figures come from NIMBORA_MIRROR_BENCH_FULL=1 (the sizes above). Without it, for the smoke
// run, 2 folders of 100 files and a 4 MiB file. The records are written by 8 threads while the
// folder is made (each is a synced file).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/blockstore/CacheAccessors.h"
#include "core/blockstore/CacheManager.h"
#include "core/runtime/Hex.h"
#include "core/runtime/LoginState.h"
#include "core/runtime/SafeSingleton.h"
#include "core/runtime/TimeUtils.h"
#include "core/session/ApiBootstrap.h"
#include "core/session/ConfigStore.h"
#include "core/session/ProcessStores.h"
#include "core/session/SessionState.h"
#include "core/transfer/BlockTransfer.h"
#include "core/vfs/MirrorRecords.h"
#include "core/vfs/MirrorVFS.h"
#include "core/vfs/VirtualFilesystem.h"
#include "tests/support/core/ScopedEnvironment.h"
#include "tests/support/core/TempDir.h"
#include "tests/support/service/LocalService.h"

namespace nimbora {
namespace {

using Clock = std::chrono::steady_clock;

// uploadCopy cuts the file into pieces of this size and fills each one completely, so copySize()
// has to stay a multiple of it: 64 MiB gives 128 blocks, 4 MiB gives 8.
constexpr std::size_t kBlockSize = 512 * 1024;

// Just the exact value "1" selects the full sizes; unset or any other text gives the smoke run.
// The environment is read again at each call, and the sizes are asked for while building,
// measuring and printing, so the variable must not change during the run.
bool fullRun() {
    const char* full = std::getenv("NIMBORA_MIRROR_BENCH_FULL");
    return full != nullptr && std::string(full) == "1";
}
int folderCount() {
    return fullRun() ? 100 : 2;
}
constexpr int kFilesPerFolder = 100;
std::size_t copySize() {
    return fullRun() ? 64 * 1024 * 1024 : 4 * 1024 * 1024;
}

// Set by a benchmark whose result is wrong and read by main for the exit status, because
// SkipWithError marks the benchmark in the table but does not make main return non-zero.
bool failed = false;

// Seconds per iteration of each measure, summed over its iterations.
struct Timing {
    double seconds = 0;
    std::int64_t runs = 0;
    // Zero runs give 0 instead of a division by zero, which happens when a filter leaves the
    // measure out.
    double mean() const { return runs > 0 ? seconds / static_cast<double>(runs) : 0; }
};
// Filled by the benchmarks and read by printSummary once all have run. The library may call a
// benchmark several times while it looks for an iteration count, and those trial calls add up here
// too: a call of 1 iteration followed by one of 10 gives a mean over 11, which can differ a little
// from the table's figure.
Timing scanTiming, recordWalkTiming, bareWalkTiming, copyTiming, getBlockTiming;

// The service, a signed-in account (its record store holds the records), the block stores in a
// temporary folder, the mirrored folder with its tree and the file to copy: made once.
struct Setting {
    // The members below depend on their order: they are built from top to bottom and destroyed in
    // reverse, so the temporary folder exists before anything that takes a path from it and goes
    // last.
    test::TempDir folder{"nimbora-mirror-bench"};
    // In place before the constructor's body runs, since createProcessStores is called there and
    // the stores belong in the temporary folder.
    test::ScopedEnvironment environment{{{"APPDATA", (folder.path() / "appdata").native()},
                                         {"NIMBORACACHEDIR", (folder.path() / "cache").native()}}};
    test::LocalService service;
    // Has to follow service, whose clientEnvironment() it takes its values from.
    test::ScopedEnvironment serviceEnvironment{service.clientEnvironment(), {"NIMBORA_PORT"}};
    std::filesystem::path local = folder.path() / "mirrored";
    VirtualFilesystem tree;
    std::shared_ptr<MirrorVFS> mirror;
    std::vector<std::filesystem::path> files;
    // Filled by addAgreeing and emptied by saveRecords, so that the records can be written by
    // several threads after the tree is complete.
    std::vector<std::pair<std::filesystem::path, VFSEntryPtr>> pendingRecords;
    // The file to copy.
    VFSEntryPtr entry;
    std::string listId, listKey;
    // The file's blocks in file order, then the block that holds their list. BM_GetBlocks relies
    // on the list being last.
    std::vector<HEHKeypair> blocks;

    // The stores come first, then the sign-in, then the folder and the upload: the records go to
    // the signed-in account's store and the blocks to its service. A failure throws, which leaves
    // settingSlot() empty.
    Setting() {
        createProcessStores();
        resetNetworkingForTesting();
        setSessionId("");
        const test::SeededAccount account = service.seedAccount("mirror@example.com", "mirror password hash");
        if (SafeSingleton<ConfigStore>::instance()->signIn(account.email, account.passwordHash, "") !=
            kSignedIn)
            throw std::runtime_error("sign-in on the local service failed");
        loginStateRegistration()->get()->setLoggedIn();
        buildFolder();
        uploadCopy();
    }

    // 100-byte files whose entries and records hold their times and sizes, and their folders'.
    void buildFolder() {
        std::filesystem::create_directories(local);
        tree.setMountPoint(local.native());
        tree.setLocalPath(local.native());
        auto root = std::make_shared<VFSEntry>();
        root->type = kDirectoryEntry;
        root->nlink = 2;
        tree.createEntry("/", kDefaultPermissions, root);
        const std::string uuid = tree.folderUuid();
        const std::string content(100, 'x');
        for (int f = 0; f < folderCount(); ++f) {
            const std::string dir = "/folder " + std::to_string(f);
            // The leading slash is cut off because joining a path with an absolute one discards
            // the left side: local / "/folder 0" would be "/folder 0" at the root of the disk.
            std::filesystem::create_directory(local / dir.substr(1));
            for (int n = 0; n < kFilesPerFolder; ++n) {
                const std::filesystem::path path = local / dir.substr(1) / ("file " + std::to_string(n));
                const int file = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
                if (file < 0 ||
                    ::write(file, content.data(), content.size()) != static_cast<ssize_t>(content.size()))
                    throw std::runtime_error("cannot write " + path.native());
                ::close(file);
                files.push_back(path);
            }
            // The folder's entry is made after its files are on disk, since creating a file in a
            // folder moves the folder's modification time. Taken earlier, the time in the tree
            // could be older than the one on disk and the scan would find a difference.
            auto folderEntry = std::make_shared<VFSEntry>();
            folderEntry->type = kDirectoryEntry;
            folderEntry->nlink = 2;
            addAgreeing(dir, local / dir.substr(1), folderEntry);
            // A second pass over the same names, so that the parent's entry is in the tree before
            // those of its files.
            for (int n = 0; n < kFilesPerFolder; ++n) {
                auto fileEntry = std::make_shared<VFSEntry>();
                fileEntry->type = kFileEntry;
                fileEntry->nlink = 1;
                fileEntry->size = content.size();
                const std::string name = "file " + std::to_string(n);
                addAgreeing(dir + "/" + name, local / dir.substr(1) / name, fileEntry);
            }
        }
        saveRecords(uuid);
        mirror = std::make_shared<MirrorVFS>(local, tree);
    }

    // Makes the tree's entry agree with what is on disk: name and times come from the local file,
    // while type, link count and size are the caller's. Times are whole seconds, and nimboraTime
    // is the same moment in milliseconds moved by the server clock's offset: an mtime of
    // 1600000000 with an offset of 250 gives 1600000000250.
    void addAgreeing(const std::string& path, const std::filesystem::path& localPath,
                     const VFSEntryPtr& entry) {
        struct stat status {};
        ::stat(localPath.c_str(), &status);
        entry->name = localPath.filename().native();
        entry->mtime = status.st_mtim.tv_sec;
        entry->atime = status.st_atim.tv_sec;
        entry->nimboraTime = static_cast<std::uint64_t>(entry->mtime * 1000 + serverClockOffset.load());
        tree.createEntry(path, kDefaultPermissions, entry);
        pendingRecords.emplace_back(localPath, entry);
    }

    // Writes one record per pending entry, folders included: 100 folders of 100 files make 10,100
    // records, the smoke run 202.
    void saveRecords(const std::string& uuid) {
        std::atomic<std::size_t> next{0};
        std::vector<std::thread> writers;
        for (int t = 0; t < 8; ++t) {
            writers.emplace_back([&] {
                // The atomic counter hands each index to one thread, so no record is written twice
                // and a slow write does not hold up the other threads. A thread ends when the
                // index it draws is past the end.
                for (std::size_t i = next++; i < pendingRecords.size(); i = next++) {
                    saveUuidElkEntry(pendingRecords[i].first, *pendingRecords[i].second, uuid);
                }
            });
        }
        // The threads read pendingRecords by reference, so it may be cleared only after all of
        // them have ended.
        for (std::thread& writer : writers) writer.join();
        pendingRecords.clear();
    }

    void uploadCopy() {
        // A fixed seed, so that the file has the same content in every run.
        std::mt19937_64 random(7);
        std::string list;
        BlockTransfer transfer;
        for (std::size_t offset = 0; offset < copySize(); offset += kBlockSize) {
            std::string block(kBlockSize, '\0');
            // Eight bytes at a time: the block size is a multiple of 8, so the last word, at
            // 524,280, ends exactly at the block's end.
            for (std::size_t i = 0; i < block.size(); i += 8) {
                const std::uint64_t word = random();
                std::memcpy(&block[i], &word, 8);
            }
            HEHKeypair keypair;
            if (!transfer.encryptAndUploadNow(reinterpret_cast<const std::uint8_t*>(block.data()),
                                              block.size(), keypair))
                throw std::runtime_error("upload of a block failed");
            blocks.push_back(keypair);
            // The list is the keypairs' raw records one after another in file order, 128 of them
            // for the full size.
            list.append(reinterpret_cast<const char*>(&keypair), kKeypairRecordSize);
        }
        HEHKeypair listKeypair;
        // The list is encrypted and uploaded like any other block. Its own keypair then stands for
        // the whole file: the entry holds it, and writeLocalCopy is given its id and key in hex.
        if (!transfer.encryptAndUploadNow(reinterpret_cast<const std::uint8_t*>(list.data()), list.size(),
                                          listKeypair))
            throw std::runtime_error("upload of the block list failed");
        listId = hexEncode(listKeypair.blockId);
        listKey = hexEncode(listKeypair.key);
        entry = std::make_shared<VFSEntry>();
        entry->name = "copy.bin";
        entry->type = kFileEntry;
        entry->size = copySize();
        entry->keypair = listKeypair;
        entry->mtime = 1600000000;
        // Added after the loop, so that it is the last one and dropBlocks removes it from the
        // cache as well.
        blocks.push_back(listKeypair);
    }

    // Cold: none of the file's blocks (nor its list) in the block cache.
    void dropBlocks() const {
        for (const HEHKeypair& keypair : blocks) blockCache()->removeBlock(hexEncode(keypair.blockId));
    }
};

// Held in a slot that main can reach, so that the setting can be taken down before main returns
// and not among the static objects at exit.
std::unique_ptr<Setting>& settingSlot() {
    static std::unique_ptr<Setting> slot;
    return slot;
}

// Built at the first call, which the benchmarks make before their timed loops, so the set-up is in
// no figure. If a filter selects no benchmark, nothing is built.
Setting& setting() {
    if (!settingSlot()) settingSlot() = std::make_unique<Setting>();
    return *settingSlot();
}

// Times the body alone and reports it through SetIterationTime, which counts only for benchmarks
// registered with UseManualTime. The same seconds go into the Timing for the summary. A body that
// needs untimed preparation before each iteration cannot use this, so the two transfer benchmarks
// have their own loops.
template <typename Body>
void timed(benchmark::State& state, Timing& timing, Body body) {
    for (auto _ : state) {
        const auto start = Clock::now();
        body();
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        timing.seconds += seconds;
        ++timing.runs;
    }
}

void BM_StartUpScan(benchmark::State& state) {
    Setting& s = setting();
    s.mirror->scanSyncFolder();  // settles what the folders' times may have moved
    timed(state, scanTiming, [&] { s.mirror->scanSyncFolder(); });
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(s.files.size()));
}

void BM_WalkReadingRecords(benchmark::State& state) {
    Setting& s = setting();
    const std::string uuid = s.tree.folderUuid();
    std::size_t found = 0;
    timed(state, recordWalkTiming, [&] {
        for (const auto& item : std::filesystem::recursive_directory_iterator(s.local)) {
            SyncRecord record;
            // Folders have records too, but the type is tested first, so one record is read per
            // file and none per folder.
            if (item.is_regular_file() && readUuidElkEntry(item.path(), uuid, record)) ++found;
        }
    });
    // found runs on over all iterations of this call: 3 iterations over 200 files must give 600. A
    // lower count means that a record could not be read, and the limit would then be measured on
    // too little work.
    if (found != state.iterations() * s.files.size()) {
        failed = true;
        state.SkipWithError("a record was missing");
    }
}

// The cost of listing the folder and testing types, without any record: what is left of the record
// walk above this is the reading of the records.
void BM_BareWalk(benchmark::State& state) {
    Setting& s = setting();
    std::size_t found = 0;
    timed(state, bareWalkTiming, [&] {
        for (const auto& item : std::filesystem::recursive_directory_iterator(s.local)) {
            if (item.is_regular_file()) ++found;
        }
    });
    benchmark::DoNotOptimize(found);
}

void BM_WriteLocalCopy(benchmark::State& state) {
    Setting& s = setting();
    const std::filesystem::path target = s.local / "copy.bin";
    for (auto _ : state) {
        // The reported time is the one measured by hand below; pausing keeps the preparation out
        // of the CPU time column.
        state.PauseTiming();
        s.dropBlocks();
        // A missing file is no error for remove, so the first iteration needs no special case.
        std::filesystem::remove(target);
        state.ResumeTiming();
        const auto start = Clock::now();
        const bool written = s.tree.writeLocalCopy(s.entry, s.listId, s.listKey, target);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        copyTiming.seconds += seconds;
        ++copyTiming.runs;
        // Checked after the clock has stopped. The size is asked for only when the copy reports
        // success, since file_size throws on a missing file.
        if (!written || std::filesystem::file_size(target) != copySize()) {
            failed = true;
            state.SkipWithError("the copy failed");
            break;
        }
    }
    // The target lies inside the mirrored folder, so it is taken away again, after a failed copy
    // too.
    std::filesystem::remove(target);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(copySize()));
}

void BM_GetBlocks(benchmark::State& state) {
    Setting& s = setting();
    for (auto _ : state) {
        state.PauseTiming();
        s.dropBlocks();
        state.ResumeTiming();
        const auto start = Clock::now();
        // Made inside the timed part, so its construction counts towards the limit. The blocks are
        // then fetched one after another.
        BlockTransfer transfer;
        std::size_t bytes = 0;
        // With the 9 keypairs of the smoke run, indexes 0 to 7 are fetched. Adding to i, where
        // subtracting from size() would wrap around at zero, keeps the test right for an empty
        // vector.
        for (std::size_t i = 0; i + 1 < s.blocks.size(); ++i) {  // the list is the last
            std::string block;
            if (!transfer.getBlock(s.blocks[i], block)) {
                failed = true;
                state.SkipWithError("a block could not be had");
                // Leaves before the time is added, so an incomplete fetch does not enter the
                // summary's mean.
                return;
            }
            bytes += block.size();
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        getBlockTiming.seconds += seconds;
        ++getBlockTiming.runs;
        benchmark::DoNotOptimize(bytes);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(copySize()));
}

// The scan and the walks are registered ahead of the copy, which creates and removes a file in the
// same folder and so moves that folder's modification time.
BENCHMARK(BM_StartUpScan)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WalkReadingRecords)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareWalk)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteLocalCopy)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetBlocks)->UseManualTime()->Unit(benchmark::kMillisecond);

// A line is printed only if both sides of its ratio have run; a bare walk left out by a filter
// shows as 0.0 ms. The first ratio divides times, so lower is better, and the second divides
// speeds, so higher is better.
void printSummary() {
    const double files = static_cast<double>(folderCount() * kFilesPerFolder);
    if (scanTiming.runs > 0 && recordWalkTiming.runs > 0) {
        std::printf(
            "\nStart-up scan of %.0f agreeing files: %.1f ms; walk reading each record: %.1f ms "
            "(bare walk %.1f ms); ratio %.2f (goal: 1.5 or less)\n",
            files, scanTiming.mean() * 1000, recordWalkTiming.mean() * 1000, bareWalkTiming.mean() * 1000,
            scanTiming.mean() / recordWalkTiming.mean());
    }
    if (copyTiming.runs > 0 && getBlockTiming.runs > 0) {
        // Speeds are in millions of bytes while the size is printed in MiB: 64 MiB is 67.1 MB, so
        // a mean of 0.5 s prints as 134.2 MB/s.
        const double megabytes = static_cast<double>(copySize()) / 1e6;
        const double copy = megabytes / copyTiming.mean();
        const double limit = megabytes / getBlockTiming.mean();
        std::printf(
            "writeLocalCopy of %.0f MiB, cold: %.1f MB/s; getBlock of its blocks, cold: %.1f MB/s; "
            "ratio %.2f (goal: 0.8 or more)\n",
            static_cast<double>(copySize()) / (1024 * 1024), copy, limit, copy / limit);
    }
}

}  // namespace
}  // namespace nimbora

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    nimbora::printSummary();
    // Takes down the mirror, the tree, the service and the temporary folder while main still runs.
    // With no setting built, this does nothing.
    nimbora::settingSlot().reset();
    benchmark::Shutdown();
    // A missing record, a failed copy or a block that could not be fetched fails the process; a
    // missed goal does not, as it is only printed.
    return nimbora::failed ? 1 : 0;
}
