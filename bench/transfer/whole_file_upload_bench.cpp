// Whole-file upload (BlockTransfer::virtualizeFile) of 32 MiB files against the local service over
// loopback TLS, per worker thread with 1, 2 and 4 workers, beside the limit: the single-thread
// encryptBlock pipeline (512 KiB blocks) over the same content, measured untimed right before each
// upload so that both see the same load on the shared machine. Each upload is of new content under
// a new name, so every block is read, encrypted, asked for with "HAS:" and sent with "PUT:". For
// reference, the encryptBlock pipeline run on its own and "HAS:" plus "PUT:" alone for blocks
// encrypted beforehand. The summary prints MB/s of plaintext (10^6 bytes) per thread, the limit
// and the ratio (goal: 0.8 or more). A failed upload or a file that reads back wrong fails the
// run; the time never does.
//
// NIMBORA_UPLOAD_BENCH_MIB sets the files' size (default 32, the figures' size; the CI smoke run
// takes 1).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "core/blockstore/BlockCipher.h"
#include "core/blockstore/BlockResults.h"
#include "core/blockstore/CacheAccessors.h"
#include "core/blockstore/CacheManager.h"
#include "core/runtime/Analytics.h"
#include "core/runtime/GlobalShutdownRegistry.h"
#include "core/runtime/Hex.h"
#include "core/runtime/PathText.h"
#include "core/runtime/SafeSingleton.h"
#include "core/session/ApiBootstrap.h"
#include "core/session/ConfigStore.h"
#include "core/session/ProcessStores.h"
#include "core/session/ServerConnection.h"
#include "core/session/ServerConnectionLease.h"
#include "core/session/SessionState.h"
#include "core/transfer/BlockTransfer.h"
#include "tests/support/core/ScopedEnvironment.h"
#include "tests/support/core/TempDir.h"
#include "tests/support/service/ChallengeLogin.h"
#include "tests/support/service/LocalService.h"

namespace nimbora {
namespace {

constexpr int kMaxThreads = 4;

// Bytes of each uploaded file: NIMBORA_UPLOAD_BENCH_MIB mebibytes, 32 when unset.
std::size_t fileSize() {
    static const std::size_t bytes = [] {
        const char* text = std::getenv("NIMBORA_UPLOAD_BENCH_MIB");
        const long mib = text != nullptr ? std::strtol(text, nullptr, 10) : 32;
        return static_cast<std::size_t>(mib > 0 ? mib : 32) << 20;
    }();
    return bytes;
}

enum Kind { kRandom, kText };
const char* const kKindNames[] = {"random", "text"};

std::atomic<bool> wrongResult{false};

void fail(benchmark::State& state, const std::string& what) {
    wrongResult = true;
    state.SkipWithError(what.c_str());
}

// Fills `data` with new content of `kind`: random bytes, or words with spaces and line ends.
void fillContent(std::string& data, Kind kind, std::uint64_t& seed) {
    auto next = [&seed] {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        return seed;
    };
    if (kind == kRandom) {
        for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
            const std::uint64_t word = next();
            std::memcpy(&data[i], &word, 8);
        }
        return;
    }
    static const char* const kWords[] = {"the",   "block",  "store", "keeps",  "encrypted", "content",
                                         "of",    "every",  "file",  "and",    "folder",    "in",
                                         "small", "chunks", "while", "upload", "runs",      "later"};
    std::size_t pos = 0;
    while (pos < data.size()) {
        const std::uint64_t r = next();
        for (const char* c = kWords[r % std::size(kWords)]; *c != '\0' && pos < data.size(); ++c)
            data[pos++] = *c;
        if (pos < data.size()) data[pos++] = (r >> 32) % 12 == 0 ? '\n' : ' ';
    }
}

// The service, the client's settings and stores pointing at it, and a signed-in session: made once.
struct Setting {
    test::LocalService service;
    test::ScopedEnvironment environment{service.clientEnvironment()};
    test::TempDir folder{"nimbora-upload-bench"};
    test::ScopedEnvironment cacheFolder{{{"NIMBORACACHEDIR", (folder.path() / "cache").string()}}};

    Setting() {
        createProcessStores();
        resetNetworkingForTesting();
        ServerConnectionLease lease;
        const test::SeededAccount account = service.seedAccount("bench@example.com", "bench password");
        const std::optional<std::string> session = test::challengeLogin(*lease.get(), account);
        if (!session) throw std::runtime_error("login on the local service failed");
        setSessionId(*session);
    }
};

// Made on first use; main removes it (the service and its data folder) after the last run.
std::unique_ptr<Setting>& settingSlot() {
    static std::unique_ptr<Setting> slot;
    return slot;
}

Setting& setting() {
    if (!settingSlot()) settingSlot() = std::make_unique<Setting>();
    return *settingSlot();
}

// The content of `result`'s blocks read back from the service equals `content`.
bool readsBack(const VirtualizeResult& result, const std::string& content) {
    BlockTransfer reader;
    std::string back;
    for (std::uint32_t i = 0; i < result.blockCount; ++i) {
        HEHKeypair keypair;
        std::memcpy(&keypair, result.blockList.get() + std::size_t{i} * kKeypairRecordSize,
                    kKeypairRecordSize);
        std::string block;
        if (!reader.getBlock(keypair, block)) return false;
        blockCache()->removeBlock(hexEncode(keypair.blockId));
        back += block;
    }
    return back == content;
}

void BM_EncryptPipeline(benchmark::State& state) {
    const auto kind = static_cast<Kind>(state.range(0));
    std::string data(BlockTransfer::kReadSize, '\0');
    std::uint64_t seed = 0x9e3779b97f4a7c15ull;
    fillContent(data, kind, seed);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
    for (auto _ : state) {
        for (std::size_t offset = 0; offset < data.size(); offset += kBlockSize) {
            benchmark::DoNotOptimize(encryptBlock(bytes + offset, kBlockSize));
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(data.size()));
    state.SetLabel(kKindNames[kind]);
}

// Seconds the single-thread encryptBlock pipeline takes over `content`, block by block.
double encryptSeconds(const std::string& content) {
    const auto start = std::chrono::steady_clock::now();
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(content.data());
    for (std::size_t offset = 0; offset < content.size(); offset += kBlockSize) {
        benchmark::DoNotOptimize(encryptBlock(bytes + offset, std::min(kBlockSize, content.size() - offset)));
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_WholeFileUpload(benchmark::State& state) {
    Setting& s = setting();
    const auto kind = static_cast<Kind>(state.range(0));
    const int thread = state.thread_index();
    std::uint64_t seed = 0x2545f4914f6cdd1dull + static_cast<std::uint64_t>(thread) * 7919 +
                         static_cast<std::uint64_t>(std::random_device{}());
    std::string content(fileSize(), '\0');
    BlockTransfer transfer;  // one per worker, as each cloudify worker keeps one across files
    std::unique_ptr<VirtualizeResult> last;
    double limitSeconds = 0;
    int file = 0;
    for (auto _ : state) {
        // Untimed: new content, and the limit measured on it right before its upload, so that
        // both see the same load on the machine.
        state.PauseTiming();
        fillContent(content, kind, seed);
        std::string name = "t";  // appended: GCC 12 at -O3 warns of overlapping copies in operator+
        for (const std::uint64_t part :
             {static_cast<std::uint64_t>(thread), static_cast<std::uint64_t>(++file), seed}) {
            name += std::to_string(part);
            name += '-';
        }
        const std::filesystem::path path = s.folder.path() / name;
        test::writeFile(path, content);
        limitSeconds += encryptSeconds(content);
        state.ResumeTiming();
        last = transfer.virtualizeFile(toNarrowString(path), nullptr, nullptr);
        if (!last || last->blockCount != fileSize() / kBlockSize) return fail(state, "the upload failed");
        state.PauseTiming();
        std::filesystem::remove(path);
        state.ResumeTiming();
    }
    if (last && !readsBack(*last, content)) return fail(state, "an uploaded file reads back wrong");
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fileSize()));
    state.counters["limit_MBps"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * fileSize() / limitSeconds / 1e6,
                           benchmark::Counter::kAvgThreads);
    state.SetLabel(kKindNames[kind]);
}

// The network share alone: one "HAS:" per eight blocks (the last group may hold fewer) and a "PUT:"
// of each, for blocks encrypted beforehand (new ones each round).
void BM_HasPutOnly(benchmark::State& state) {
    setting();
    std::uint64_t seed = static_cast<std::uint64_t>(std::random_device{}()) | 1;
    std::string content(fileSize(), '\0');
    BlockTransfer transfer;
    std::vector<std::unique_ptr<EncryptedBlock>> blocks;
    for (auto _ : state) {
        state.PauseTiming();
        fillContent(content, kRandom, seed);
        blocks.clear();
        for (std::size_t offset = 0; offset < content.size(); offset += kBlockSize) {
            blocks.push_back(
                encryptBlock(reinterpret_cast<const std::uint8_t*>(content.data()) + offset, kBlockSize));
        }
        state.ResumeTiming();
        for (std::size_t first = 0; first < blocks.size(); first += 8) {
            const std::size_t end = std::min(first + 8, blocks.size());
            std::vector<HEHKeypair> keypairs;
            for (std::size_t i = first; i < end; ++i) keypairs.push_back(blocks[i]->keypair);
            if (transfer.hasBlocks(keypairs) != std::string(end - first, '0'))
                return fail(state, "unexpected HAS answer");
            for (std::size_t i = first; i < end; ++i) {
                if (!transfer.putBlock(blocks[i]->ciphertext.get(), blocks[i]->ciphertextLength, kBlockSize,
                                       blocks[i]->keypair.blockId)) {
                    return fail(state, "PUT failed");
                }
            }
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fileSize()));
}

BENCHMARK(BM_HasPutOnly)->UseRealTime();
BENCHMARK(BM_EncryptPipeline)->Arg(kRandom)->Arg(kText)->UseRealTime();
BENCHMARK(BM_WholeFileUpload)
    ->Arg(kRandom)
    ->Arg(kText)
    ->Threads(1)
    ->Threads(2)
    ->Threads(kMaxThreads)
    ->UseRealTime();

// Keeps the throughput of every run for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            const auto bytes = run.counters.find("bytes_per_second");
            if (run.run_type != Run::RT_Iteration || bytes == run.counters.end() || run.error_occurred)
                continue;
            const std::tuple<std::string, std::string, int> key{run.run_name.function_name, run.report_label,
                                                                run.threads};
            mbPerSecond_[key] = bytes->second.value / 1e6;
            if (const auto limit = run.counters.find("limit_MBps"); limit != run.counters.end()) {
                pairedLimit_[key] = limit->second.value;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void printSummary() const {
        std::printf(
            "\nWhole-file upload of %zu MiB files per worker thread beside the limit: the single-thread\n"
            "encryptBlock pipeline over the same content, measured right before each upload (MB/s of\n"
            "plaintext). Separate encryptBlock pipeline runs and the network share alone for reference.\n",
            fileSize() >> 20);
        std::printf("%8s %8s %18s %14s %8s\n", "data", "workers", "upload per thread", "encrypt limit",
                    "ratio");
        for (const char* kind : kKindNames) {
            for (int threads = 1; threads <= kMaxThreads; threads *= 2) {
                const std::tuple<std::string, std::string, int> key{"BM_WholeFileUpload", kind, threads};
                const auto upload = mbPerSecond_.find(key);
                const auto limit = pairedLimit_.find(key);
                if (upload == mbPerSecond_.end() || limit == pairedLimit_.end() || limit->second <= 0)
                    continue;
                const double perThread = upload->second / threads;
                std::printf("%8s %8d %18.1f %14.1f %8.3f\n", kind, threads, perThread, limit->second,
                            perThread / limit->second);
            }
            const auto pipeline = mbPerSecond_.find({"BM_EncryptPipeline", kind, 1});
            if (pipeline != mbPerSecond_.end()) {
                std::printf("%8s encryptBlock pipeline run alone: %.1f MB/s\n", kind, pipeline->second);
            }
        }
        const auto network = mbPerSecond_.find({"BM_HasPutOnly", "", 1});
        if (network != mbPerSecond_.end()) {
            std::printf("\"HAS:\" and \"PUT:\" alone (random data): %.1f MB/s\n", network->second);
        }
    }

  private:
    std::map<std::tuple<std::string, std::string, int>, double> mbPerSecond_;
    std::map<std::tuple<std::string, std::string, int>, double> pairedLimit_;  // per thread
};

}  // namespace
}  // namespace nimbora

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    nimbora::SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printSummary();
    nimbora::settingSlot().reset();
    benchmark::Shutdown();
    return nimbora::wrongResult ? 1 : 0;
}
