// putBlock + getBlock (+ removeBlock) of 512 KiB blocks on 1, 2 and 4 threads, beside the limit
// measured in the same run: plain write() + read() (+ unlink) of the same files in the same
// fan-out folders. A third figure, write() + fdatasync() + read(), shows what the store's sync of
// each new block file costs. Each iteration stores one new block, reads it back from its file
// (a second store object, so no memory cache answers) and removes it.
//
// Rates are in MB/s (10^6 bytes written plus read back, per second of wall time).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "core/blockstore/BlockCipher.h"
#include "core/blockstore/CacheManager.h"
#include "core/runtime/Hex.h"
#include "core/runtime/Sha256.h"

namespace {

namespace fs = std::filesystem;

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

std::string nextBlockId() {
    static std::atomic<std::uint64_t> counter{0};
    return nimbora::hexEncode(nimbora::sha256Digest(std::string_view("bench " + std::to_string(counter++))));
}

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
        const fs::path path = root / id.substr(0, 2) / id.substr(2, 2) / id;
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

BENCHMARK(BM_PlainWriteRead)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();
BENCHMARK(BM_PlainSyncedWriteRead)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();
BENCHMARK(BM_StorePutGet)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

// Prints the usual table, then each store figure beside the plain limit and the ratio.
class SummaryReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            const auto it = run.counters.find("bytes_per_second");
            if (run.run_type != Run::RT_Iteration || it == run.counters.end()) continue;
            const std::string name = run.benchmark_name();
            rates_[name.substr(0, name.find('/'))][run.threads] = it->second.value / 1e6;
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\n512 KiB blocks, MB/s written and read back (wall time):\n");
        std::printf("%8s %14s %18s %7s %24s\n", "threads", "store", "plain limit", "ratio",
                    "plain + fdatasync");
        for (const auto& [threads, store] : rates_["BM_StorePutGet"]) {
            const double plain = rates_["BM_PlainWriteRead"][threads];
            const double synced = rates_["BM_PlainSyncedWriteRead"][threads];
            std::printf("%8d %14.0f %18.0f %7.2f %24.0f\n", threads, store, plain,
                        plain > 0 ? store / plain : 0.0, synced);
        }
        std::fflush(stdout);
    }

  private:
    std::map<std::string, std::map<int, double>> rates_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    folder();
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
