/*
 * Prepares what the drive's benchmarks need before they measure and turns byte counts into
 * throughput. startDriveBench() decides whether main() goes on at all; DriveBenchProcess then
 * points the environment at temporary folders and starts the stores, service and workers.
 * CryptMount runs gocryptfs through the shell and records in mounted_ whether both of its commands
 * succeeded.
 */
#include "bench/drive/DriveBench.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>

#include "core/drive/DriveMount.h"
#include "core/session/ProcessStores.h"
#include "tests/support/drive/DriveTestSupport.h"
#include "tests/support/fuse/FuseTestSupport.h"
#include "tests/support/stores/StoreTestSupport.h"

namespace nimbora::bench {

std::uint64_t driveBenchBytes() {
    const char* text = std::getenv("NIMBORA_DRIVE_BENCH_MIB");
    // Text that is no number gives 0 and falls back to 16; "2" gives 2 << 20 = 2,097,152 bytes.
    const long mib = text != nullptr ? std::strtol(text, nullptr, 10) : 16;
    return static_cast<std::uint64_t>(mib > 0 ? mib : 16) << 20;
}

std::string randomBytes(std::uint64_t size, std::uint64_t seed) {
    std::string bytes(size, '\0');
    std::mt19937_64 random(seed);
    for (std::uint64_t i = 0; i < size; i += 8) {
        const std::uint64_t word = random();
        // The last word is cut to fit: a size of 20 takes copies of 8, 8 and 4 bytes.
        std::memcpy(&bytes[i], &word, std::min<std::uint64_t>(8, size - i));
    }
    return bytes;
}

double megabytesPerSecond(std::uint64_t bytes, std::chrono::steady_clock::duration elapsed) {
    // Decimal megabytes: 16 MiB in 0.1 s gives about 168.
    return static_cast<double>(bytes) / std::chrono::duration<double>(elapsed).count() / 1e6;
}

DriveBenchProcess::DriveBenchProcess(const std::string& name)
    : appData(name + "-appdata"),
      home(name + "-home"),
      stores(name + "-stores"),
      tree(name + "-tree"),
      environment({{"APPDATA", appData.path().native()},
                   {"HOME", home.path().native()},
                   {test::kCacheFolderVariable, stores.path().native()}}) {
    // `environment` is set after the folders it names and before this body, so the stores are
    // created with the temporary paths in place.
    createProcessStores();
    drive::installDriveHooks();
    test::driveTestService();
    if (!test::startTransferWorkers()) throw std::runtime_error("the transfer workers did not start");
}

std::string shellQuoted(const std::filesystem::path& path) {
    return "'" + path.string() + "'";
}

bool runShell(const std::string& command) {
    return std::system(command.c_str()) == 0;
}

bool CryptMount::installed() {
    return runShell("command -v gocryptfs >/dev/null 2>&1");
}

CryptMount::CryptMount() {
    std::filesystem::create_directories(cipher_.path());
    std::filesystem::create_directories(plain_.path());
    const std::string password = "-extpass 'echo bench-password' -q -nosyslog";
    mounted_ = runShell("gocryptfs -init -scryptn 10 " + password + " " + shellQuoted(cipher_.path())) &&
               runShell("gocryptfs " + password + " " + shellQuoted(cipher_.path()) + " " +
                        shellQuoted(plain_.path()));
}

CryptMount::~CryptMount() {
    // This runs before the members are destroyed, so the unmount comes before plain_ goes.
    if (mounted_) runShell("fusermount3 -u " + shellQuoted(plain_.path()));
}

bool startDriveBench(int& argc, char** argv, const char* what, int& exitCode) {
    benchmark::Initialize(&argc, argv);
    exitCode = 1;
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return false;
    // Wrong arguments end main() with 1, while missing FUSE counts as a skip and ends it with 0.
    exitCode = 0;
    if (const auto reason = test::fuseUnavailableReason()) {
        std::printf("%s skipped: %s\n", what, reason->c_str());
        return false;
    }
    std::printf("file of %llu MiB\n", static_cast<unsigned long long>(driveBenchBytes() >> 20));
    return true;
}

}  // namespace nimbora::bench
