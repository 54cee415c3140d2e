// What the drive's benchmarks share: the size of their file, random content, throughput figures,
// the process they run in (stores, home and application folders, the local service, the transfer
// workers) and the start of their main().
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "tests/support/core/ScopedEnvironment.h"
#include "tests/support/core/TempDir.h"

namespace nimbora::bench {

// Bytes of the benchmarks' big file: NIMBORA_DRIVE_BENCH_MIB mebibytes, 16 when unset (the CI
// smoke runs take 2), 256 for the figures.
std::uint64_t driveBenchBytes();

// `size` bytes from a generator seeded with `seed`.
std::string randomBytes(std::uint64_t size, std::uint64_t seed);

double megabytesPerSecond(std::uint64_t bytes, std::chrono::steady_clock::duration elapsed);

// Temporary application, home, store and tree folders for the process, its stores created in
// them, the drive's hooks installed, the local service started with one account signed in, and
// the transfer workers running.
struct DriveBenchProcess {
    explicit DriveBenchProcess(const std::string& name);

    test::TempDir appData;
    test::TempDir home;
    test::TempDir stores;
    test::TempDir tree;
    test::ScopedEnvironment environment;
};

// `path` in single quotes, for a shell command (the benchmarks' own temporary paths).
std::string shellQuoted(const std::filesystem::path& path);
// Runs `command` with the shell; true when it exited with 0.
bool runShell(const std::string& command);

// A gocryptfs mount of a new folder, on the same disk as the drive's stores (the temporary
// folders'); unmounted at the end. The pairs with gocryptfs are skipped when it is not installed.
class CryptMount {
  public:
    static bool installed();

    CryptMount();
    ~CryptMount();
    CryptMount(const CryptMount&) = delete;
    CryptMount& operator=(const CryptMount&) = delete;

    bool mounted() const { return mounted_; }
    std::filesystem::path path() const { return plain_.path(); }

  private:
    test::TempDir cipher_{"bench-crypt-cipher"};
    test::TempDir plain_{"bench-crypt-plain"};
    bool mounted_ = false;
};

// Initialises Google Benchmark; false, with the reason printed, when the arguments are wrong or
// FUSE is missing: main() then returns `exitCode`.
bool startDriveBench(int& argc, char** argv, const char* what, int& exitCode);

}  // namespace nimbora::bench
