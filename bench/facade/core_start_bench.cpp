// The core's start and stop as nimbora-core runs them, against one local service and one demo
// account, each run a fresh process:
//   bare sign-in   a process that creates the process stores, hashes the password and signs in
//                  (this program run again with --bare-sign-in), timed from its start to its end;
//   start to mount nimbora-core from its start to its first "Mounted" line;
//   signal to exit SIGTERM to nimbora-core until it has ended.
// Goals: start to mount at most 1.5 x the bare sign-in; the stop beyond its fixed 1 s pause at
// most 0.5 x the bare sign-in.
//
// NIMBORA_CORE_START_BENCH_RUNS sets the runs of each (default 1, the smoke run; the figures come
// from 5).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/facade/NimboraCoreUIInterface.h"
#include "core/facade/host/DemoAccount.h"
#include "core/session/ConfigStore.h"
#include "core/session/ProcessStores.h"
#include "tests/support/core/ChildProcess.h"
#include "tests/support/core/ScopedEnvironment.h"
#include "tests/support/core/TempDir.h"
#include "tests/support/service/LocalService.h"

namespace nimbora {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kLineLimit = 300s;

std::string selfPath;
std::string corePath;

int benchRuns() {
    const char* runs = std::getenv("NIMBORA_CORE_START_BENCH_RUNS");
    const int value = runs == nullptr ? 1 : std::atoi(runs);
    return value > 0 ? value : 1;
}

// The service, the account and the folders every run shares.
struct Setup {
    test::TempDir root{"core-start-bench"};
    std::unique_ptr<test::LocalService> service;
    std::unique_ptr<test::ScopedEnvironment> environment;
};

// The next line of `process` starting with `prefix`; throws when none comes.
void waitForLine(test::ChildProcess& process, const std::string& prefix) {
    const auto deadline = Clock::now() + kLineLimit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        const std::optional<std::string> line = process.readLine(left);
        if (!line) throw std::runtime_error("nimbora-core wrote no line \"" + prefix + "\"");
        if (line->rfind(prefix, 0) == 0) return;
    }
}

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// One nimbora-core run: the seconds from its start to its first mounted folder, and from SIGTERM
// to its end.
std::pair<double, double> coreRun() {
    const auto started = Clock::now();
    test::ChildProcess core({corePath}, test::ChildProcess::Stop::kTerminate);
    waitForLine(core, "Mounted ");
    const double toMount = secondsSince(started);
    waitForLine(core, "Ready");
    // The start's own work done (and the kernel's last handles of the drive's first files let go).
    waitForLine(core, "All changes uploaded");
    const auto signalled = Clock::now();
    ::kill(core.pid(), SIGTERM);
    if (!core.wait(kLineLimit)) throw std::runtime_error("nimbora-core did not end after SIGTERM");
    return {toMount, secondsSince(signalled)};
}

double bareSignIn() {
    const auto started = Clock::now();
    test::ChildProcess child({selfPath, "--bare-sign-in"});
    const std::optional<int> status = child.wait(kLineLimit);
    if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
        throw std::runtime_error("the bare sign-in failed");
    }
    return secondsSince(started);
}

double bareSeconds = 0;

void BM_BareSignIn(benchmark::State& state) {
    double total = 0;
    for (auto _ : state) {
        const double seconds = bareSignIn();
        total += seconds;
        state.SetIterationTime(seconds);
    }
    bareSeconds = total / static_cast<double>(state.iterations());
    state.counters["seconds"] = bareSeconds;
}

void BM_CoreStartAndStop(benchmark::State& state) {
    double mount = 0;
    double stop = 0;
    for (auto _ : state) {
        const auto [toMount, toExit] = coreRun();
        mount += toMount;
        stop += toExit;
        state.SetIterationTime(toMount);
    }
    const double runs = static_cast<double>(state.iterations());
    mount /= runs;
    stop /= runs;
    state.counters["start_to_mount_s"] = mount;
    state.counters["signal_to_exit_s"] = stop;
    if (bareSeconds > 0) {
        state.counters["mount_ratio"] = mount / bareSeconds;        // goal <= 1.5
        state.counters["stop_ratio"] = (stop - 1.0) / bareSeconds;  // beyond the 1 s pause; goal <= 0.5
    }
}

// The bare sign-in, in a fresh process: the stores, the password hash and the sign-in.
int runBareSignIn() {
    std::string text;
    {
        FILE* file = std::fopen(demoAccountPath().c_str(), "r");
        if (file == nullptr) return 2;
        char buffer[4096];
        const std::size_t n = std::fread(buffer, 1, sizeof buffer, file);
        std::fclose(file);
        text.assign(buffer, n);
    }
    const std::optional<DemoAccount> account = parseDemoAccount(text);
    if (!account) return 2;
    createProcessStores();
    NimboraCoreUIInterface core;
    const std::string hash = core.hashPassword(account->password, account->email);
    const int code = core.signIn(account->email, hash);
    std::fflush(nullptr);
    std::_Exit(code == kSignedIn ? 0 : 1);  // the bare sign-in ends here: no stop of anything
}

}  // namespace
}  // namespace nimbora

int main(int argc, char** argv) {
    using namespace nimbora;
    selfPath = std::filesystem::canonical("/proc/self/exe").string();
    if (argc > 1 && std::string(argv[1]) == "--bare-sign-in") return runBareSignIn();
    corePath = std::string(NIMBORA_BUILD_DIR) + "/core/facade/host/nimbora-core";

    Setup shared;
    shared.service = std::make_unique<test::LocalService>();
    std::map<std::string, std::string> variables = shared.service->clientEnvironment();
    variables["HOME"] = (shared.root / "home").string();
    variables["NIMBORAHOMEDIR"] = (shared.root / "home").string();
    variables["APPDATA"] = (shared.root / "appdata").string();
    std::filesystem::create_directories(shared.root / "home");
    std::filesystem::create_directories(shared.root / "appdata");
    shared.environment = std::make_unique<test::ScopedEnvironment>(
        variables, std::vector<std::string>{"USERPROFILE", "HOMEDRIVE", "HOMEPATH", "NIMBORACACHEDIR"});
    try {
        coreRun();  // registers the demo account and mounts its folders once
    } catch (const std::exception& error) {
        std::cerr << "core_start_bench: the first run failed: " << error.what() << std::endl;
        return 1;
    }

    const int runs = benchRuns();
    benchmark::RegisterBenchmark("BareSignIn", BM_BareSignIn)
        ->UseManualTime()
        ->Iterations(runs)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("CoreStartToMountAndStop", BM_CoreStartAndStop)
        ->UseManualTime()
        ->Iterations(runs)
        ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
