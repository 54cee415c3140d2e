// A whole cloudify job with 1, 2 and 4 upload workers, against two servers: an in-process sink
// that answers "HAS:" and "PUT:" itself (the client's own figure), and the local service. Both sit
// behind an in-process relay (BlockRelay), the API host of the run, which counts what the client
// sent: the lines per file, the "HAS:" and "PUT:" counts and the connections that carried them.
// Three trees, each with fresh bytes per run (a server would otherwise hold every block already):
//   mixed  files from empty to 8 MiB, sizes spread evenly on a log scale, half random bytes, half
//          text (10 files per MiB);
//   large  files of 1 to 8 MiB, log scale, half random, half text;
//   small  as many files as "mixed", of 1 to 64 KiB, log scale.
// The limits measured in the same run: encryptBlock alone on one thread over the same bytes in
// 512 KiB blocks (and on as many threads as workers, at once: what the machine gives), and, for the small
// tree, the time its bytes take at the large tree's rate. When restic is installed, the mixed tree is also
// backed up by it into a fresh local repository.
//
// NIMBORA_CLOUDIFY_BENCH_MIB sets the mixed and large trees' size (8 MiB when unset; 200 for the
// figures, 2,000 files), NIMBORA_CLOUDIFY_BENCH_LARGEST_MIB the largest file's (8 MiB when unset,
// at least 2; the 8 above). The CI smoke run takes 1 and 2: trees of 1 and 3 MiB.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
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
#include <tuple>
#include <vector>

#include "bench/cloudify/BlockRelay.h"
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

constexpr std::uint64_t kBlockSize = 512 * 1024;

std::uint64_t benchBytes() {
    const char* text = std::getenv("NIMBORA_CLOUDIFY_BENCH_MIB");
    const long mib = text != nullptr ? std::strtol(text, nullptr, 10) : 8;
    return static_cast<std::uint64_t>(mib > 0 ? mib : 8) << 20;
}

std::uint64_t maxFileSize() {
    const char* text = std::getenv("NIMBORA_CLOUDIFY_BENCH_LARGEST_MIB");
    const long mib = text != nullptr ? std::strtol(text, nullptr, 10) : 8;
    return static_cast<std::uint64_t>(mib >= 2 ? mib : 8) << 20;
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

enum class Tree { kMixed, kLarge, kSmall };
constexpr const char* kTreeNames[] = {"mixed", "large", "small"};

std::size_t mixedFileCount() {
    return std::max<std::size_t>(20, static_cast<std::size_t>((benchBytes() >> 20) * 10));
}

// `count` sizes from `low` to `high` spread evenly over a log scale.
std::vector<double> logSpread(std::size_t count, double low, double high) {
    std::vector<double> sizes(count);
    for (std::size_t i = 0; i < count; ++i) {
        sizes[i] =
            low * std::exp(std::log(high / low) * static_cast<double>(i) / static_cast<double>(count - 1));
    }
    return sizes;
}

std::vector<std::uint64_t> fileSizes(Tree tree) {
    std::vector<double> raw;
    double total = 0;  // 0: as spread
    if (tree == Tree::kMixed) {
        raw = logSpread(mixedFileCount(), 1, static_cast<double>(maxFileSize()) + 1);
        for (double& size : raw) size -= 1;  // from empty
        total = static_cast<double>(benchBytes());
    } else if (tree == Tree::kLarge) {
        // The mean of the spread is (largest - 1) / ln largest MiB (7 / ln 8): about the tree's
        // size, without scaling.
        const double largest = static_cast<double>(maxFileSize()) / (1 << 20);
        const double mean = (largest - 1) / std::log(largest) * (1 << 20);
        const auto count =
            std::max<std::size_t>(2, static_cast<std::size_t>(static_cast<double>(benchBytes()) / mean));
        raw = logSpread(count, 1 << 20, static_cast<double>(maxFileSize()));
    } else {
        raw = logSpread(mixedFileCount(), 1024, 64 * 1024);
    }
    double sum = 0;
    for (const double size : raw) sum += size;
    const double scale = total > 0 ? total / sum : 1.0;
    std::vector<std::uint64_t> sizes;
    for (const double size : raw) {
        sizes.push_back(std::min<std::uint64_t>(maxFileSize(), static_cast<std::uint64_t>(size * scale)));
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
    double seconds = 0;
    std::uint64_t bytes = 0;
    std::size_t files = 0;
    double encryptSeconds = 0;          // encryptBlock alone on one thread over the same bytes
    double parallelEncryptSeconds = 0;  // the same on as many threads as workers, at once
    double cpuSeconds = 0;              // of the process during the job
    RelayCounts counts;
};

struct Key {
    std::string server;  // "sink", "service" or "restic"
    Tree tree;
    int workers;
    bool operator<(const Key& other) const {
        return std::tie(server, tree, workers) < std::tie(other.server, other.tree, other.workers);
    }
};
std::map<Key, Figures>& figures() {
    static std::map<Key, Figures> all;
    return all;
}
bool& failed() {
    static bool any = false;
    return any;
}

// The service and the relay in front of it, the client's settings pointing at the relay, and a
// signed-in account: made once for the process.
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
          relay(std::make_unique<BlockRelay>(service->serverCertificatePath().string(),
                                             service->serverKeyPath().string(), service->caPath().string(),
                                             servicePort(*service))),
          serviceEnvironment(clientEnvironment(*service, *relay), std::vector<std::string>{"NIMBORA_PORT"}) {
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

    static std::uint16_t servicePort(const test::LocalService& service) {
        const std::string host = service.apiHost();
        return static_cast<std::uint16_t>(std::stoul(host.substr(host.rfind(':') + 1)));
    }

    // The relay is the API host; the bootstrap host is one that refuses, so that the default
    // hosts stay.
    static std::map<std::string, std::string> clientEnvironment(const test::LocalService& service,
                                                                const BlockRelay& relay) {
        std::map<std::string, std::string> values = service.clientEnvironment();
        values["NIMBORA_API_HOST"] = "localhost:" + std::to_string(relay.port());
        values["NIMBORA_BOOTSTRAP_HOST"] = "127.0.0.1:1";
        return values;
    }

    std::filesystem::path base;
    test::ScopedEnvironment temporary;
    test::TempDir appData;
    test::TempDir home;
    test::TempDir stores;
    test::ScopedEnvironment environment;
    std::unique_ptr<test::LocalService> service;
    std::unique_ptr<BlockRelay> relay;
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

// Writes the tree with fresh bytes (`salt` tells runs apart), returning its size; `contents`
// takes each file's bytes.
std::uint64_t writeTree(const std::filesystem::path& folder, Tree tree, std::uint64_t salt,
                        std::vector<std::string>& contents) {
    const std::vector<std::uint64_t> sizes = fileSizes(tree);
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        std::string bytes = fileContent(sizes[i], (salt << 32) + i, i % 2 == 1);
        std::ofstream(folder / ("file-" + std::to_string(i)), std::ios::binary) << bytes;
        total += bytes.size();
        contents.push_back(std::move(bytes));
    }
    return total;
}

// encryptBlock alone over the files' bytes in blocks of the upload's size, the files dealt out to
// `threads` threads running at once. Seconds.
double encryptAlone(const std::vector<std::string>& contents, int threads) {
    const auto encryptShare = [&contents, threads](int share) {
        for (std::size_t file = static_cast<std::size_t>(share); file < contents.size();
             file += static_cast<std::size_t>(threads)) {
            const std::string& bytes = contents[file];
            for (std::uint64_t at = 0; at < bytes.size(); at += kBlockSize) {
                HEHKeypair keypair;
                benchmark::DoNotOptimize(
                    encryptBlock(reinterpret_cast<const std::uint8_t*>(bytes.data()) + at,
                                 std::min<std::uint64_t>(kBlockSize, bytes.size() - at), &keypair));
            }
        }
    };
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> running;
    for (int share = 1; share < threads; ++share) running.emplace_back(encryptShare, share);
    encryptShare(0);
    for (std::thread& thread : running) thread.join();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// CPU seconds of this process so far (every thread: the job, the relay and the sink).
double processCpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::uint64_t runSalt = 0;

void BM_CloudifyJob(benchmark::State& state, bool sink, Tree tree) {
    const int workers = static_cast<int>(state.range(0));
    if (!ensureWorkers(workers)) {
        state.SkipWithError("the upload workers did not start");
        failed() = true;
        return;
    }
    Figures result;
    for (auto _ : state) {
        state.PauseTiming();
        test::TempDir folder("cloudify-bench-tree");
        std::vector<std::string> contents;
        result.bytes = writeTree(folder.path(), tree, ++runSalt, contents);
        result.files = contents.size();
        result.encryptSeconds = encryptAlone(contents, 1);
        result.parallelEncryptSeconds = encryptAlone(contents, workers);
        contents.clear();
        process->relay->setSink(sink);
        process->relay->takeCounts();
        state.ResumeTiming();

        const double cpuStart = processCpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        const CloudifyJobResult job = runCloudifyJob(folder.path().string(), true, 0);
        result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        result.cpuSeconds = processCpuSeconds() - cpuStart;

        state.PauseTiming();
        result.counts = process->relay->takeCounts();
        if (job.errorCode != 0 || result.counts.badBlocks != 0) {
            state.SkipWithError(("the cloudify job ended with code " + std::to_string(job.errorCode) + ", " +
                                 std::to_string(result.counts.badBlocks) + " damaged block(s)")
                                    .c_str());
            failed() = true;
            return;
        }
        state.SetBytesProcessed(static_cast<std::int64_t>(result.bytes));
        state.ResumeTiming();
    }
    state.counters["HAS"] = static_cast<double>(result.counts.has);
    state.counters["PUT"] = static_cast<double>(result.counts.put);
    state.counters["connections"] = static_cast<double>(result.counts.blockCarriers.size());
    figures()[{sink ? "sink" : "service", tree, workers}] = result;
}

// The program's path when `name` is found on PATH; empty otherwise.
std::string findProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string folders = path != nullptr ? path : "";
    for (std::size_t at = 0; at <= folders.size();) {
        const std::size_t end = std::min(folders.find(':', at), folders.size());
        const std::filesystem::path candidate = std::filesystem::path(folders.substr(at, end - at)) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
        at = end + 1;
    }
    return {};
}

// Runs `arguments` (no shell) with its output thrown away; true when it exits with 0.
bool runQuietly(const std::vector<std::string>& arguments) {
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
        std::vector<char*> argv;
        for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        if (std::freopen("/dev/null", "w", stdout) == nullptr) ::_exit(126);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The mixed tree backed up by restic into a fresh local repository; its password is random, in
// a file only the owner may read, removed with the repository.
void BM_Restic(benchmark::State& state) {
    const std::string restic = findProgram("restic");
    if (restic.empty()) {
        state.SkipWithError("restic is not installed: its row is skipped");
        return;
    }
    Figures result;
    for (auto _ : state) {
        state.PauseTiming();
        test::TempDir folder("cloudify-bench-tree");
        test::TempDir repository("cloudify-bench-restic");
        std::vector<std::string> contents;
        result.bytes = writeTree(folder.path(), Tree::kMixed, ++runSalt, contents);
        result.files = contents.size();
        result.encryptSeconds = encryptAlone(contents, 1);
        result.parallelEncryptSeconds = result.encryptSeconds;
        contents.clear();
        const std::filesystem::path passwordFile = repository.path() / "password";
        {
            std::random_device entropy;
            std::string password;
            for (int i = 0; i < 32; ++i) password += "0123456789abcdef"[entropy() % 16];
            std::ofstream(passwordFile) << password << '\n';
            ::chmod(passwordFile.c_str(), 0600);
        }
        const std::string repo = (repository.path() / "repo").string();
        const std::vector<std::string> common = {restic,
                                                 "--repo",
                                                 repo,
                                                 "--password-file",
                                                 passwordFile.string(),
                                                 "--cache-dir",
                                                 (repository.path() / "cache").string(),
                                                 "--quiet"};
        std::vector<std::string> init = common;
        init.push_back("init");
        if (!runQuietly(init)) {
            state.SkipWithError("restic init failed");
            failed() = true;
            return;
        }
        std::vector<std::string> backup = common;
        backup.push_back("backup");
        backup.push_back(folder.path().string());
        state.ResumeTiming();

        const auto start = std::chrono::steady_clock::now();
        const bool backedUp = runQuietly(backup);
        result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

        state.PauseTiming();
        if (!backedUp) {
            state.SkipWithError("restic backup failed");
            failed() = true;
            return;
        }
        state.SetBytesProcessed(static_cast<std::int64_t>(result.bytes));
        state.ResumeTiming();
    }
    figures()[{"restic", Tree::kMixed, 0}] = result;
}

void printSummary() {
    std::printf("\n%-8s %-6s %7s %8s %8s %10s %8s %6s %10s %6s %6s %7s %6s %6s %5s %s\n", "server", "tree",
                "workers", "seconds", "MB/s", "per worker", "encrypt", "ratio", "encrypt xN", "ratio",
                "cores", "lines/f", "HAS", "PUT", "conns", "ids digest");
    for (const auto& [key, f] : figures()) {
        const double rate = static_cast<double>(f.bytes) / f.seconds / 1e6;
        const double encrypt = static_cast<double>(f.bytes) / f.encryptSeconds / 1e6;
        const double parallel = static_cast<double>(f.bytes) / f.parallelEncryptSeconds / 1e6;
        const double perWorker = key.workers > 0 ? rate / key.workers : rate;
        std::printf(
            "%-8s %-6s %7d %8.2f %8.1f %10.1f %8.1f %6.2f %10.1f %6.2f %6.2f %7.2f %6llu %6llu %5zu "
            "%016llx\n",
            key.server.c_str(), kTreeNames[static_cast<int>(key.tree)], key.workers, f.seconds, rate,
            perWorker, encrypt, perWorker / encrypt, parallel, rate / parallel, f.cpuSeconds / f.seconds,
            static_cast<double>(f.counts.lines) / static_cast<double>(f.files),
            static_cast<unsigned long long>(f.counts.has), static_cast<unsigned long long>(f.counts.put),
            f.counts.blockCarriers.size(), static_cast<unsigned long long>(f.counts.idDigest));
    }
    std::printf(
        "\nAgainst the sink (goals: 4 workers at least 3x one; per worker at least 0.6 of encryptBlock\n"
        "alone on the large tree; the small tree at most 2x the time its bytes take at the large\n"
        "tree's rate):\n");
    const auto find = [](const char* server, Tree tree, int workers) -> const Figures* {
        const auto it = figures().find({server, tree, workers});
        return it == figures().end() ? nullptr : &it->second;
    };
    for (const Tree tree : {Tree::kMixed, Tree::kLarge}) {
        const Figures* one = find("sink", tree, 1);
        const Figures* four = find("sink", tree, 4);
        if (one != nullptr && four != nullptr) {
            std::printf("  %s tree: 4 workers / 1 worker = %.2f\n", kTreeNames[static_cast<int>(tree)],
                        one->seconds / four->seconds * static_cast<double>(four->bytes) /
                            static_cast<double>(one->bytes));
        }
    }
    for (const int workers : {1, 2, 4}) {
        const Figures* large = find("sink", Tree::kLarge, workers);
        const Figures* small = find("sink", Tree::kSmall, workers);
        if (large == nullptr || small == nullptr) continue;
        const double bytesAlone =
            static_cast<double>(small->bytes) * large->seconds / static_cast<double>(large->bytes);
        std::printf(
            "  %d worker(s): large tree per worker / encryptBlock alone = %.2f; small tree %.3f s, its "
            "bytes at the large tree's rate %.3f s, ratio %.2f\n",
            workers,
            static_cast<double>(large->bytes) / large->seconds / workers /
                (static_cast<double>(large->bytes) / large->encryptSeconds),
            small->seconds, bytesAlone, small->seconds / bytesAlone);
    }
}

}  // namespace
}  // namespace nimbora::bench

int main(int argc, char** argv) {
    using namespace nimbora::bench;
    // A connection that the other side closed must fail its write, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    int exitCode = 0;
    {
        BenchProcess running;
        process = &running;
        std::printf("trees of %llu MiB (%zu mixed files, %zu large), %zu small files\n",
                    static_cast<unsigned long long>(benchBytes() >> 20), fileSizes(Tree::kMixed).size(),
                    fileSizes(Tree::kLarge).size(), fileSizes(Tree::kSmall).size());
        // The workers only grow: each count runs every tree and both servers before the next.
        for (const int workers : {1, 2, 4}) {
            for (const auto& [server, sink] : {std::pair{"sink", true}, std::pair{"service", false}}) {
                for (const Tree tree : {Tree::kMixed, Tree::kLarge, Tree::kSmall}) {
                    if (!sink && tree != Tree::kMixed) continue;
                    const std::string name =
                        std::string("cloudify/") + server + "/" + kTreeNames[static_cast<int>(tree)];
                    benchmark::RegisterBenchmark(name.c_str(), BM_CloudifyJob, sink, tree)
                        ->Arg(workers)
                        ->Iterations(1)
                        ->UseRealTime()
                        ->Unit(benchmark::kMillisecond);
                }
            }
        }
        benchmark::RegisterBenchmark("restic/mixed", BM_Restic)
            ->Iterations(1)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        printSummary();
        if (running.relay->sawBrokenFrame()) {
            std::printf("the relay met a command it could not pass on\n");
            failed() = true;
        }
        exitCode = failed() ? 1 : 0;
        process = nullptr;
        // The workers stay for the process: the core stops, and they end, before the relay and
        // the service do.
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
