// The "cache" block store on 512 KiB blocks in a temporary folder, each figure beside the limit
// measured in the same run:
//
//   put+get+remove  putBlock + getBlock (from the file, through a second store object) + removeBlock
//                   per block, on 1, 2 and 4 threads, beside plain write() + read() + unlink() of the
//                   same files in the same fan-out folders (and, for reference, with an fdatasync()
//                   of each file);
//   get             getBlock of N blocks whose files are in the page cache (a store object whose
//                   memory caches never hold them), on 1 and 4 threads, beside plain open() + read()
//                   + close() of the same files into one buffer per thread; for reference also the
//                   same reads followed by the checksum test every read from a file must make, the
//                   same reads into 128 buffers in turn (the memory cache keeps every block it
//                   reads, so its reads land in memory the processor's caches no longer hold), and
//                   the two together: the store's own limit;
//   put N + sync    putBlock of N new blocks on 4 threads, then one syncPuts, beside plain write()s
//                   of the same bytes into the same folders, then one syncfs() (the durable limit).
//
// N is NIMBORA_STORE_BENCH_MIB * 2 blocks (default 128 MiB: 256 blocks; 1024 for the 1 GiB
// figures). The get and put measures run store and plain passes in turns within one benchmark, each
// first every other round, so both see the same load on a shared machine. Rates are in MB/s (10^6
// bytes of block data per second of wall time); a wrong byte fails the run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/blockstore/BlockCipher.h"
#include "core/blockstore/BlockFile.h"
#include "core/blockstore/CacheManager.h"
#include "core/runtime/Hex.h"
#include "core/runtime/Sha256.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::atomic<bool> wrongResult{false};

struct Folder {
    Folder() {
        char name[] = "/tmp/nimbora-store-bench-XXXXXX";
        if (::mkdtemp(name) == nullptr) std::abort();
        path = name;
        ::setenv("NIMBORACACHEDIR", name, 1);
    }
    ~Folder() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    fs::path path;
};

Folder& folder() {
    static Folder created;
    return created;
}

std::size_t blockCount() {
    const char* text = std::getenv("NIMBORA_STORE_BENCH_MIB");
    const long mib = text != nullptr ? std::strtol(text, nullptr, 10) : 128;
    return static_cast<std::size_t>(mib > 0 ? mib : 128) * 2;
}

const std::string& blockData() {
    static const std::string data = [] {
        std::string bytes(nimbora::kBlockSize, '\0');
        std::uint64_t x = 88172645463325252ull;
        for (char& c : bytes) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            c = static_cast<char>(x);
        }
        return bytes;
    }();
    return data;
}

// The block file's bytes as a store writes them: the checksum, then the data.
const std::string& blockFileBytes() {
    static const std::string bytes = [] {
        const std::uint32_t crc = nimbora::blockChecksum(blockData());
        std::string file(4, '\0');
        for (int i = 0; i < 4; ++i) file[static_cast<std::size_t>(i)] = static_cast<char>(crc >> (8 * i));
        return file + blockData();
    }();
    return bytes;
}

std::string nextBlockId() {
    static std::atomic<std::uint64_t> counter{0};
    return nimbora::hexEncode(nimbora::sha256Digest(std::string_view("bench " + std::to_string(counter++))));
}

std::vector<std::string> newBlockIds(std::size_t count) {
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < count; ++i) ids.push_back(nextBlockId());
    return ids;
}

void fail(benchmark::State& state, const char* what) {
    wrongResult = true;
    state.SkipWithError(what);
}

// Runs `work(thread)` on `threads` threads and returns the wall time until the last one ends.
double timedOnThreads(int threads, const std::function<void(int)>& work) {
    const auto start = Clock::now();
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t) running.emplace_back(work, t);
    for (std::thread& thread : running) thread.join();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The items of `items` that thread `thread` of `threads` takes: every threads-th from its own.
template <class Visit>
void forShare(const std::vector<std::string>& items, int thread, int threads, Visit visit) {
    for (std::size_t i = static_cast<std::size_t>(thread); i < items.size();
         i += static_cast<std::size_t>(threads))
        visit(items[i]);
}

bool writeWholeFile(const fs::path& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    return ::close(fd) == 0 && written;
}

bool readWholeFile(const fs::path& path, std::string& buffer) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool read = ::read(fd, buffer.data(), buffer.size()) == static_cast<ssize_t>(buffer.size());
    ::close(fd);
    return read;
}

bool syncFileSystemOf(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool synced = ::syncfs(fd) == 0;
    ::close(fd);
    return synced;
}

// Store and plain figures of one paired measure, with the ratio.
void reportPair(benchmark::State& state, double storeSeconds, double plainSeconds, std::size_t bytesPerPass) {
    const auto rounds = static_cast<double>(state.iterations());
    const double store = rounds * static_cast<double>(bytesPerPass) / storeSeconds / 1e6;
    const double plain = rounds * static_cast<double>(bytesPerPass) / plainSeconds / 1e6;
    state.counters["store_MBps"] = store;
    state.counters["plain_MBps"] = plain;
    state.counters["ratio"] = store / plain;
    state.SetBytesProcessed(static_cast<std::int64_t>(2 * rounds * static_cast<double>(bytesPerPass)));
}

// ---- put + get + remove, per block.

// The stores: one writes, a second reads the files back.
struct Stores {
    Stores() : writer("cache"), reader("cache") {}
    nimbora::CacheManager writer;
    nimbora::CacheManager reader;
};

Stores& stores() {
    folder();
    static Stores created;
    return created;
}

void BM_StorePutGet(benchmark::State& state) {
    Stores& s = stores();
    const std::string& data = blockData();
    std::string read;
    for (auto _ : state) {
        const std::string id = nextBlockId();
        if (!s.writer.putBlock(id, data) || !s.reader.getBlock(id, read) || read != data) std::abort();
        s.writer.removeBlock(id);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 2 * data.size()));
}

void plainWriteRead(benchmark::State& state, bool sync) {
    const fs::path root = folder().path / "plain";
    const std::string& data = blockData();
    std::string read(data.size(), '\0');
    for (auto _ : state) {
        const std::string id = nextBlockId();
        const fs::path path = nimbora::blockFilePath(root, id);
        fs::create_directories(path.parent_path());
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || ::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()))
            std::abort();
        if (sync && ::fdatasync(fd) != 0) std::abort();
        ::close(fd);
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::read(fd, read.data(), read.size()) != static_cast<ssize_t>(read.size())) std::abort();
        ::close(fd);
        if (read != data) std::abort();
        ::unlink(path.c_str());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 2 * data.size()));
}

void BM_PlainWriteRead(benchmark::State& state) {
    plainWriteRead(state, false);
}
void BM_PlainSyncedWriteRead(benchmark::State& state) {
    plainWriteRead(state, true);
}

// ---- getBlock from the page cache.

// The other plain reads of the block files measured beside the store's, for reference (the limit
// reads into one buffer per thread, with no checksum test).
struct PlainReads {
    const char* counter;  // its MB/s
    const char* title;
    bool intoKept;  // into as many buffers as the memory caches keep, in turn; else into one per thread
    bool checked;   // each file's checksum tested after its read
};
constexpr PlainReads kReferenceReads[] = {
    {"checked_MBps", "+ CRC", false, true},
    {"kept_MBps", "128 buffers", true, false},
    {"kept_checked_MBps", "128 + CRC", true, true},
};

// N blocks put once by a store, their files synced and so clean in the page cache.
struct ReadSet {
    ReadSet() : ids(newBlockIds(blockCount())) {
        nimbora::CacheManager writer("cache");
        for (const std::string& id : ids) {
            if (!writer.putBlock(id, blockData())) std::abort();
        }
        if (!writer.syncPuts()) std::abort();
        writer.waitForMaintenance();
    }
    std::vector<std::string> ids;
};

ReadSet& readSet() {
    folder();
    static ReadSet created;
    return created;
}

void BM_GetFromPageCache(benchmark::State& state) {
    const std::vector<std::string>& ids = readSet().ids;
    const int threads = static_cast<int>(state.range(0));
    // Its memory caches hold 128 blocks; read in turn, N > 128 blocks always come from their files.
    nimbora::CacheManager reader("cache");
    std::atomic<bool> wrong{false};
    const auto storePass = [&] {
        return timedOnThreads(threads, [&](int t) {
            forShare(ids, t, threads, [&](const std::string& id) {
                const nimbora::BlockData data = reader.getBlock(id);
                if (data == nullptr || data->size() != nimbora::kBlockSize) wrong = true;
            });
        });
    };
    // The limit reads into one buffer per thread, which stays in the processor's caches.
    std::vector<std::string> kept(nimbora::kBlockMemoryCacheCapacity,
                                  std::string(blockFileBytes().size(), '\0'));
    // The threads take the kept buffers in one turn, as the store's reads take the buffers its
    // memory cache lets go: each comes back 128 reads later, whichever thread made them.
    std::atomic<std::size_t> nextKept{0};
    const auto plainPass = [&](const PlainReads& how) {
        return timedOnThreads(threads, [&](int t) {
            std::string buffer(blockFileBytes().size(), '\0');
            forShare(ids, t, threads, [&](const std::string& id) {
                std::string& into = how.intoKept ? kept[nextKept++ % kept.size()] : buffer;
                if (!readWholeFile(reader.blockPath(id), into)) wrong = true;
                if (how.checked && !nimbora::CacheManager::verifyBlockChecksum(
                                       reinterpret_cast<const std::uint8_t*>(into.data()), into.size()))
                    wrong = true;
            });
        });
    };
    constexpr PlainReads kLimit{"plain_MBps", "limit", false, false};
    // Untimed: every byte right once.
    for (const std::string& id : ids) {
        const nimbora::BlockData data = reader.getBlock(id);
        if (data == nullptr || *data != blockData()) return fail(state, "a block reads back wrong");
    }
    double storeSeconds = 0;
    double plainSeconds = 0;
    std::vector<double> referenceSeconds(std::size(kReferenceReads), 0.0);
    std::uint64_t round = 0;
    for (auto _ : state) {
        if (round++ % 2 == 0) {
            storeSeconds += storePass();
            plainSeconds += plainPass(kLimit);
        } else {
            plainSeconds += plainPass(kLimit);
            storeSeconds += storePass();
        }
        for (std::size_t i = 0; i < std::size(kReferenceReads); ++i)
            referenceSeconds[i] += plainPass(kReferenceReads[i]);
    }
    if (wrong) return fail(state, "a read failed");
    reportPair(state, storeSeconds, plainSeconds, ids.size() * nimbora::kBlockSize);
    const auto passBytes = static_cast<double>(state.iterations() * ids.size() * nimbora::kBlockSize);
    for (std::size_t i = 0; i < std::size(kReferenceReads); ++i)
        state.counters[kReferenceReads[i].counter] = passBytes / referenceSeconds[i] / 1e6;
    reader.waitForMaintenance();
}

// ---- putBlock of N blocks, then one sync.

void BM_PutThenSync(benchmark::State& state) {
    constexpr int kThreads = 4;
    const std::size_t count = blockCount();
    const fs::path plainRoot = folder().path / "plain-put";
    nimbora::CacheManager store("cache");
    std::atomic<bool> wrong{false};
    const auto storePass = [&](const std::vector<std::string>& ids) {
        const auto start = Clock::now();
        timedOnThreads(kThreads, [&](int t) {
            forShare(ids, t, kThreads, [&](const std::string& id) {
                if (!store.putBlock(id, blockData())) wrong = true;
            });
        });
        if (!store.syncPuts()) wrong = true;
        return std::chrono::duration<double>(Clock::now() - start).count();
    };
    const auto plainPass = [&](const std::vector<std::string>& ids) {
        const auto start = Clock::now();
        timedOnThreads(kThreads, [&](int t) {
            forShare(ids, t, kThreads, [&](const std::string& id) {
                const fs::path path = nimbora::blockFilePath(plainRoot, id);
                std::error_code error;
                fs::create_directories(path.parent_path(), error);
                if (!writeWholeFile(path, blockFileBytes())) wrong = true;
            });
        });
        if (!syncFileSystemOf(plainRoot)) wrong = true;
        return std::chrono::duration<double>(Clock::now() - start).count();
    };
    // Untimed between rounds: both sets of files removed and their removal synced.
    const auto clear = [&](const std::vector<std::string>& ids) {
        for (const std::string& id : ids) {
            store.removeBlock(id);
            const fs::path path = nimbora::blockFilePath(plainRoot, id);
            ::unlink(path.c_str());
            nimbora::CacheManager::removeEmptyFolders(path.parent_path());
        }
        syncFileSystemOf(folder().path);
    };
    fs::create_directories(plainRoot);
    syncFileSystemOf(folder().path);
    double storeSeconds = 0;
    double plainSeconds = 0;
    std::uint64_t round = 0;
    for (auto _ : state) {
        const std::vector<std::string> ids = newBlockIds(count);
        if (round++ % 2 == 0) {
            storeSeconds += storePass(ids);
            plainSeconds += plainPass(ids);
        } else {
            plainSeconds += plainPass(ids);
            storeSeconds += storePass(ids);
        }
        state.PauseTiming();
        std::string back;
        if (nimbora::readBlockFile(store.blockPath(ids.back()), back) != nimbora::BlockReadResult::Read ||
            back != blockData()) {
            wrong = true;
        }
        clear(ids);
        state.ResumeTiming();
    }
    if (wrong) return fail(state, "a put, a sync or a read-back failed");
    reportPair(state, storeSeconds, plainSeconds, count * nimbora::kBlockSize);
    store.waitForMaintenance();
}

BENCHMARK(BM_PlainWriteRead)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();
BENCHMARK(BM_PlainSyncedWriteRead)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();
BENCHMARK(BM_StorePutGet)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();
BENCHMARK(BM_GetFromPageCache)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PutThenSync)->UseRealTime()->Unit(benchmark::kMillisecond);

// Prints the usual table, then each store figure beside its limit and the ratio.
class SummaryReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
            const std::string name = run.benchmark_name();
            const std::string function = name.substr(0, name.find('/'));
            if (const auto store = run.counters.find("store_MBps"); store != run.counters.end()) {
                pairs_[name] = {store->second.value, run.counters.at("plain_MBps").value};
                for (const PlainReads& reference : kReferenceReads) {
                    if (const auto it = run.counters.find(reference.counter); it != run.counters.end())
                        references_[name].push_back(it->second.value);
                }
                continue;
            }
            const auto it = run.counters.find("bytes_per_second");
            if (it != run.counters.end()) rates_[function][run.threads] = it->second.value / 1e6;
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\n512 KiB blocks, put+get+remove: MB/s written and read back (wall time):\n");
        std::printf("%8s %14s %18s %7s %24s\n", "threads", "store", "plain limit", "ratio",
                    "plain + fdatasync");
        for (const auto& [threads, store] : rates_["BM_StorePutGet"]) {
            const double plain = rates_["BM_PlainWriteRead"][threads];
            const double synced = rates_["BM_PlainSyncedWriteRead"][threads];
            std::printf("%8d %14.0f %18.0f %7.2f %24.0f\n", threads, store, plain,
                        plain > 0 ? store / plain : 0.0, synced);
        }
        std::printf("\n%zu blocks (%zu MiB), MB/s of block data:\n", blockCount(), blockCount() / 2);
        std::printf("%-42s %8s %8s %7s", "measure", "store", "limit", "ratio");
        for (const PlainReads& reference : kReferenceReads) std::printf(" %12s", reference.title);
        std::printf(" %14s\n", "store / last");
        for (const auto& [name, pair] : pairs_) {
            const bool get = name.starts_with("BM_GetFromPageCache");
            const std::string measure =
                get ? "getBlock vs read(), " + name.substr(name.find('/') + 1, 1) + " thread(s)"
                    : "putBlock x4 + syncPuts vs write + syncfs";
            std::printf("%-42s %8.0f %8.0f %7.2f", measure.c_str(), pair.first, pair.second,
                        pair.first / pair.second);
            if (const auto found = references_.find(name);
                found != references_.end() && found->second.size() == std::size(kReferenceReads)) {
                for (const double reference : found->second) std::printf(" %12.0f", reference);
                std::printf(" %14.2f", pair.first / found->second.back());
            }
            std::printf("\n");
        }
        std::fflush(stdout);
    }

  private:
    std::map<std::string, std::map<int, double>> rates_;
    std::map<std::string, std::pair<double, double>> pairs_;  // store and plain MB/s by run name
    // The reference reads' MB/s by run name, in the order of kReferenceReads.
    std::map<std::string, std::vector<double>> references_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    folder();
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return wrongResult ? 1 : 0;
}
