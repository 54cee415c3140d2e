// A whole cloudify job against the local service: a tree of files from empty to 8 MiB (sizes
// spread evenly on a log scale, half random bytes, half text) cloudified with 1, 2 and 4 upload
// workers, beside encryptBlock alone on one thread over the same bytes in the same run. From the
// service's transcript: the lines sent per file, the "HAS:" and "PUT:" counts, and how many
// connections carried them.
//
// NIMBORA_CLOUDIFY_BENCH_MIB sets the tree's size (8 MiB when unset, the CI smoke run; 200 for the
// figures, 2,000 files); the file count follows it (10 files per MiB, at least 20).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/blockstore/BlockCipher.h"
#include "core/blockstore/HEHKeypair.h"
#include "core/cloudify/CloudifyEngine.h"
#include "core/cloudify/CloudifyJob.h"
#include "core/cloudify/VirtualizeFileWorker.h"
#include "core/runtime/CoreThreadGroups.h"
#include "core/runtime/GlobalShutdownRegistry.h"
#include "core/runtime/LoginState.h"
#include "core/runtime/RunningWorkerCount.h"
#include "core/runtime/SafeSingleton.h"
#include "core/session/ApiBootstrap.h"
#include "core/session/ConfigStore.h"
#include "core/session/ProcessStores.h"
#include "core/session/SessionState.h"
#include "core/vfs/AccountConfiguration.h"
#include "tests/support/core/ScopedEnvironment.h"
#include "tests/support/core/TempDir.h"
#include "tests/support/service/LocalService.h"
#include "tests/support/stores/StoreTestSupport.h"

namespace nimbora::bench {
namespace {

constexpr std::uint64_t kMaxFileSize = 8ull << 20;
constexpr std::uint64_t kBlockSize = 512 * 1024;

std::uint64_t benchBytes() {
    const char* text = std::getenv("NIMBORA_CLOUDIFY_BENCH_MIB");
    const long mib = text != nullptr ? std::strtol(text, nullptr, 10) : 8;
    return static_cast<std::uint64_t>(mib > 0 ? mib : 8) << 20;
}

// A folder outside the system folders the cloudify leaves out (/tmp and /var among them): the
// current folder (the build tree under ctest), else the home folder.
std::filesystem::path benchBase() {
    std::filesystem::path base = std::filesystem::current_path();
    const std::string text = base.string();
    if (text.rfind("/tmp", 0) == 0 || text.rfind("/var", 0) == 0) {
        const char* home = std::getenv("HOME");
        base = home != nullptr ? home : "/";
    }
    base /= "cloudify-bench-tmp";
    std::filesystem::create_directories(base);
    return base;
}

// Sizes from 0 to 8 MiB spread evenly over a log scale, scaled to add up to `total`.
std::vector<std::uint64_t> fileSizes(std::uint64_t total) {
    const std::size_t count = std::max<std::size_t>(20, static_cast<std::size_t>((total >> 20) * 10));
    std::vector<double> raw(count);
    for (std::size_t i = 0; i < count; ++i) {
        raw[i] = std::exp(std::log(static_cast<double>(kMaxFileSize)) * static_cast<double>(i) /
                          static_cast<double>(count - 1)) -
                 1.0;
    }
    double sum = 0;
    for (const double size : raw) sum += size;
    std::vector<std::uint64_t> sizes(count);
    const double scale = static_cast<double>(total) / sum;
    for (std::size_t i = 0; i < count; ++i) {
        sizes[i] = std::min<std::uint64_t>(kMaxFileSize, static_cast<std::uint64_t>(raw[i] * scale));
    }
    return sizes;
}

std::string fileContent(std::uint64_t size, std::uint64_t seed, bool text) {
    std::string bytes(size, '\0');
    std::mt19937_64 random(seed);
    if (!text) {
        for (std::uint64_t i = 0; i < size; i += 8) {
            const std::uint64_t word = random();
            std::memcpy(&bytes[i], &word, std::min<std::uint64_t>(8, size - i));
        }
        return bytes;
    }
    static const char* const words[] = {"cloud ", "folder ",  "block ", "upload ", "worker ", "manifest ",
                                        "sync ",  "keypair ", "\n",     "queue ",  "walker ", "tree "};
    std::uint64_t at = 0;
    while (at < size) {
        const char* word = words[random() % (sizeof(words) / sizeof(words[0]))];
        const std::uint64_t length = std::min<std::uint64_t>(std::strlen(word), size - at);
        std::memcpy(&bytes[at], word, length);
        at += length;
    }
    return bytes;
}

struct Figures {
    double megabytesPerSecond = 0;
    double perWorker = 0;
    double encrypt = 0;
    double linesPerFile = 0;
    std::size_t has = 0;
    std::size_t put = 0;
    std::size_t connections = 0;
    std::size_t files = 0;
};
std::map<int, Figures>& figures() {
    static std::map<int, Figures> byWorkers;
    return byWorkers;
}
bool& failed() {
    static bool any = false;
    return any;
}

struct BenchProcess {
    BenchProcess()
        : base(benchBase()),
          temporary({{"TMPDIR", base.native()}}),
          appData("cloudify-bench-appdata"),
          home("cloudify-bench-home"),
          stores("cloudify-bench-stores"),
          // One level down: the parent of the application data folder is left out of cloudify.
          environment({{"APPDATA", (appData.path() / "Roaming").native()},
                       {"HOME", home.path().native()},
                       {test::kCacheFolderVariable, stores.path().native()}}),
          service(std::make_unique<test::LocalService>()),
          serviceEnvironment(service->clientEnvironment(), std::vector<std::string>{"NIMBORA_PORT"}) {
        std::filesystem::create_directories(appData.path() / "Roaming");
        createProcessStores();
        resetNetworkingForTesting();
        setSessionId("");
        const test::SeededAccount account = service->seedAccount("bench@example.com", "bench password hash");
        if (SafeSingleton<ConfigStore>::instance()->signIn(account.email, account.passwordHash, "") !=
            kSignedIn) {
            throw std::runtime_error("sign-in on the local service failed");
        }
        loginStateRegistration()->get()->setLoggedIn();
        installAccountConfiguration();
    }

    std::filesystem::path base;
    test::ScopedEnvironment temporary;
    test::TempDir appData;
    test::TempDir home;
    test::TempDir stores;
    test::ScopedEnvironment environment;
    std::unique_ptr<test::LocalService> service;
    test::ScopedEnvironment serviceEnvironment;
};
BenchProcess* process = nullptr;

// Workers live for the process: each run adds what its count lacks.
int startedWorkers = 0;
bool ensureWorkers(int count) {
    if (startedWorkers == 0) {
        if (!startCloudifyEngine(1)) return false;
        startedWorkers = 1;
    }
    if (count > startedWorkers) startedWorkers += startVirtualizeFileWorkers(count - startedWorkers);
    return startedWorkers == count;
}

void BM_CloudifyJob(benchmark::State& state) {
    const int workers = static_cast<int>(state.range(0));
    if (!ensureWorkers(workers)) {
        state.SkipWithError("the upload workers did not start");
        failed() = true;
        return;
    }
    const std::vector<std::uint64_t> sizes = fileSizes(benchBytes());
    Figures result;
    result.files = sizes.size();
    for (auto _ : state) {
        state.PauseTiming();
        // Fresh bytes for every run: the service would otherwise hold every block already.
        test::TempDir tree("cloudify-bench-tree");
        std::uint64_t total = 0;
        std::vector<std::string> contents;
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            std::string bytes =
                fileContent(sizes[i], (static_cast<std::uint64_t>(workers) << 32) + i, i % 2 == 1);
            std::ofstream(tree.path() / ("file-" + std::to_string(i)), std::ios::binary) << bytes;
            total += bytes.size();
            contents.push_back(std::move(bytes));
        }
        // encryptBlock alone, one thread, the same bytes in blocks of the upload's size.
        const auto encryptStart = std::chrono::steady_clock::now();
        for (const std::string& bytes : contents) {
            for (std::uint64_t at = 0; at < bytes.size(); at += kBlockSize) {
                HEHKeypair keypair;
                benchmark::DoNotOptimize(
                    encryptBlock(reinterpret_cast<const std::uint8_t*>(bytes.data()) + at,
                                 std::min<std::uint64_t>(kBlockSize, bytes.size() - at), &keypair));
            }
        }
        const auto encryptTime = std::chrono::steady_clock::now() - encryptStart;
        contents.clear();
        std::map<int, std::size_t> before;
        for (const auto& connection : process->service->transcripts(0, "api")) {
            before[connection.id] = connection.texts("in").size();
        }
        state.ResumeTiming();

        const auto start = std::chrono::steady_clock::now();
        const CloudifyJobResult job = runCloudifyJob(tree.path().string(), true, 0);
        const auto elapsed = std::chrono::steady_clock::now() - start;

        state.PauseTiming();
        if (job.errorCode != 0) {
            state.SkipWithError(
                ("the cloudify job ended with code " + std::to_string(job.errorCode)).c_str());
            failed() = true;
            return;
        }
        std::size_t lines = 0;
        std::set<int> carriers;
        result.has = result.put = 0;
        for (const auto& connection : process->service->transcripts(0, "api")) {
            const std::vector<std::string> sent = connection.texts("in");
            const auto seen = before.find(connection.id);
            const std::size_t skip = seen == before.end() ? 0 : std::min(seen->second, sent.size());
            for (std::size_t i = skip; i < sent.size(); ++i) {
                ++lines;
                const bool has = sent[i].rfind("HAS:", 0) == 0;
                const bool put = sent[i].rfind("PUT:", 0) == 0;
                result.has += has ? 1 : 0;
                result.put += put ? 1 : 0;
                if (has || put) carriers.insert(connection.id);
            }
        }
        const double seconds = std::chrono::duration<double>(elapsed).count();
        result.megabytesPerSecond = static_cast<double>(total) / seconds / 1e6;
        result.perWorker = result.megabytesPerSecond / workers;
        result.encrypt =
            static_cast<double>(total) / std::chrono::duration<double>(encryptTime).count() / 1e6;
        result.linesPerFile = static_cast<double>(lines) / static_cast<double>(sizes.size());
        result.connections = carriers.size();
        state.SetBytesProcessed(static_cast<std::int64_t>(total));
        state.ResumeTiming();
    }
    state.counters["MBps_per_worker"] = result.perWorker;
    state.counters["encrypt_MBps"] = result.encrypt;
    state.counters["lines_per_file"] = result.linesPerFile;
    state.counters["HAS"] = static_cast<double>(result.has);
    state.counters["PUT"] = static_cast<double>(result.put);
    state.counters["connections"] = static_cast<double>(result.connections);
    figures()[workers] = result;
}

}  // namespace
}  // namespace nimbora::bench

int main(int argc, char** argv) {
    using namespace nimbora::bench;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    int exitCode = 0;
    {
        BenchProcess running;
        process = &running;
        std::printf("tree of %llu MiB in %zu files\n", static_cast<unsigned long long>(benchBytes() >> 20),
                    fileSizes(benchBytes()).size());
        benchmark::RegisterBenchmark("cloudify/job", BM_CloudifyJob)
            ->Arg(1)
            ->Arg(2)
            ->Arg(4)
            ->Iterations(1)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        for (const auto& [workers, f] : figures()) {
            std::printf(
                "%d worker(s): %7.1f MB/s, %6.1f MB/s per worker, encryptBlock alone %7.1f MB/s, "
                "ratio %.2f (goal 0.8); %.2f lines per file, HAS %zu, PUT %zu, %zu connection(s)\n",
                workers, f.megabytesPerSecond, f.perWorker, f.encrypt,
                f.encrypt > 0 ? f.perWorker / f.encrypt : 0.0, f.linesPerFile, f.has, f.put, f.connections);
        }
        exitCode = failed() ? 1 : 0;
        process = nullptr;
        // The workers stay for the process: the core stops, and they end, before the service does.
        nimbora::SafeSingleton<nimbora::GlobalShutdownRegistry>::instance()->shutdownAll();
        nimbora::VirtualizeFile_ThreadGroup::shutdown();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (nimbora::runningWorkerCount() > 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        nimbora::releaseEndedVirtualizeFileWorkers();
    }
    std::error_code ignored;
    std::filesystem::remove(benchBase(), ignored);  // only when nothing was left in it
    return exitCode;
}
