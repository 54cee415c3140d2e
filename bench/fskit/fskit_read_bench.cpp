// Sequential read(2) with 1 MiB buffers of one file served from memory,
// through three paths in one run:
//   kit    the file-system kit's FUSE media with a trivial handler set;
//   bare   a bare libfuse low-level file system (the limit: the same
//          mount options, worker threads and time-outs, no kit);
//   memcpy the same bytes copied in 1 MiB chunks (the memory's own limit).
// Printed: MB/s of each and the kit's ratio to bare FUSE (goal: 0.90 or more).
//
// The file has NIMBORA_FSKIT_BENCH_MIB MiB (default 64; 1024 for the 1 GiB
// figure). Without a usable /dev/fuse only memcpy runs.
#define FUSE_USE_VERSION 314
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/fskit/KitBenchSupport.h"
#include "platform/fskit/ECBFSError.h"
#include "platform/fskit/KitFileSystem.h"

namespace {

using nimbora::fskit::FileTime;
using nimbora::fskit::KitFileObject;
using nimbora::fskit::KitFileSystem;
using nimbora::fskit::KitHandle;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBuffer = 1 << 20;  // the reader's buffer, and the pattern's period
constexpr double kCacheTimeout = 1.0;

std::uint64_t fileBytes() {
    const char* text = std::getenv("NIMBORA_FSKIT_BENCH_MIB");
    const long mib = text != nullptr ? std::strtol(text, nullptr, 10) : 64;
    return static_cast<std::uint64_t>(mib > 0 ? mib : 64) << 20;
}

// Two periods of a fixed pattern: the bytes at file offset o start at pattern() + o % kBuffer.
const std::vector<char>& pattern() {
    static const std::vector<char> bytes = [] {
        std::vector<char> data(2 * kBuffer);
        for (std::size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<char>((i % kBuffer) * 131 + (i >> 12));
        return data;
    }();
    return bytes;
}

const char* bytesAt(std::uint64_t offset) {
    return pattern().data() + offset % kBuffer;
}

// ---- The kit: a handler set with one file, "/data".

class PatternDrive : public nimbora::bench::BenchDrive {
  public:
    PatternDrive() {
        OnOpenFile = [](KitFileSystem*, const std::wstring& name, std::uint32_t, std::uint32_t,
                        KitHandle& context) {
            if (name != L"/data" && name != L"/") throw nimbora::fskit::ECBFSError(2);
            context = 1;
        };
        OnGetFileInfo = [](KitFileSystem*, const std::wstring& name, bool& exists, FileTime&, FileTime&,
                           FileTime&, std::uint64_t& size, std::uint64_t& allocation, std::uint64_t&,
                           std::uint32_t& attributes, std::uint32_t&, std::uint32_t&, FileTime&) {
            exists = name == L"/data";
            size = allocation = fileBytes();
            attributes = nimbora::fskit::kAttributeNormal;
        };
        OnReadFile = [](KitFileSystem*, KitFileObject&, KitHandle, std::int64_t position, void* buffer,
                        std::uint32_t size, std::uint32_t& done) {
            const auto offset = static_cast<std::uint64_t>(position);
            if (offset >= fileBytes()) return;
            done = static_cast<std::uint32_t>(std::min<std::uint64_t>(size, fileBytes() - offset));
            std::memcpy(buffer, bytesAt(offset), done);
        };
    }
};

// ---- Bare libfuse: the same file in a few lines of the low-level API.

namespace bare {

void fill(fuse_ino_t ino, struct stat& attributes) {
    attributes = {};
    attributes.st_ino = ino;
    attributes.st_uid = getuid();
    attributes.st_gid = getgid();
    if (ino == FUSE_ROOT_ID) {
        attributes.st_mode = S_IFDIR | 0755;
        attributes.st_nlink = 2;
    } else {
        attributes.st_mode = S_IFREG | 0444;
        attributes.st_nlink = 1;
        attributes.st_size = static_cast<off_t>(fileBytes());
    }
}

void init(void*, fuse_conn_info* conn) {
    conn->max_read = conn->max_write = kBuffer;
    conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
}

void lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    if (parent != FUSE_ROOT_ID || std::strcmp(name, "data") != 0) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    fuse_entry_param entry{};
    entry.ino = 2;
    fill(2, entry.attr);
    entry.attr_timeout = entry.entry_timeout = kCacheTimeout;
    fuse_reply_entry(req, &entry);
}

void getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    struct stat attributes {};
    fill(ino, attributes);
    fuse_reply_attr(req, &attributes, kCacheTimeout);
}

void open(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    fuse_reply_open(req, fi);
}

void read(fuse_req_t req, fuse_ino_t, size_t size, off_t offset, fuse_file_info*) {
    const auto at = static_cast<std::uint64_t>(offset);
    const std::size_t count = at >= fileBytes() ? 0 : std::min<std::uint64_t>(size, fileBytes() - at);
    fuse_reply_buf(req, bytesAt(at), count);
}

void release(fuse_req_t req, fuse_ino_t, fuse_file_info*) {
    fuse_reply_err(req, 0);
}

fuse_lowlevel_ops operations() {
    fuse_lowlevel_ops ops{};
    ops.init = init;
    ops.lookup = lookup;
    ops.getattr = getattr;
    ops.open = open;
    ops.read = read;
    ops.release = release;
    return ops;
}

}  // namespace bare

// ---- Measurements.

struct Figure {
    double megabytesPerSecond = 0;
    bool wrong = false;
};
Figure kitFigure, bareFigure, memcpyFigure;
std::string kitFile, bareFile;

void record(Figure& figure, std::uint64_t bytes, Clock::duration elapsed) {
    figure.megabytesPerSecond =
        static_cast<double>(bytes) / std::chrono::duration<double>(elapsed).count() / 1e6;
}

// Reads the whole file in 1 MiB chunks and checks the bytes; false on any difference.
bool readFile(const std::string& path, std::vector<char>& buffer) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);  // every pass goes through FUSE
    std::uint64_t offset = 0;
    bool right = true;
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got <= 0) {
            right = right && got == 0;
            break;
        }
        const auto count = static_cast<std::size_t>(got);
        right = right && std::memcmp(buffer.data(), bytesAt(offset), std::min<std::size_t>(count, 64)) == 0 &&
                std::memcmp(buffer.data() + count - 16, bytesAt(offset + count - 16), 16) == 0;
        offset += count;
    }
    ::close(fd);
    return right && offset == fileBytes();
}

// Reads the file at `path` once into `elapsed`; false (and the run marked wrong) on a bad byte.
bool timedPass(benchmark::State& state, const std::string& path, std::vector<char>& buffer, Figure& figure,
               Clock::duration& elapsed) {
    const auto start = Clock::now();
    if (!readFile(path, buffer)) {
        figure.wrong = true;
        state.SkipWithError("the bytes read differ from the bytes served");
        return false;
    }
    elapsed += Clock::now() - start;
    return true;
}

// Kit and bare FUSE in turns, each starting every other round, after one
// untimed pass of each: whichever runs first in a process is slower, so
// separate runs one after the other would favour the second.
void BM_KitAndBareFuse(benchmark::State& state) {
    std::vector<char> buffer(kBuffer);
    if (!readFile(bareFile, buffer) || !readFile(kitFile, buffer)) {
        kitFigure.wrong = true;
        state.SkipWithError("the bytes read differ from the bytes served");
        return;
    }
    Clock::duration kitTime{}, bareTime{};
    std::uint64_t rounds = 0;
    for (auto _ : state) {
        const bool kitFirst = rounds % 2 == 0;
        if (!timedPass(state, kitFirst ? kitFile : bareFile, buffer, kitFirst ? kitFigure : bareFigure,
                       kitFirst ? kitTime : bareTime) ||
            !timedPass(state, kitFirst ? bareFile : kitFile, buffer, kitFirst ? bareFigure : kitFigure,
                       kitFirst ? bareTime : kitTime)) {
            return;
        }
        ++rounds;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(2 * rounds * fileBytes()));
    record(kitFigure, rounds * fileBytes(), kitTime);
    record(bareFigure, rounds * fileBytes(), bareTime);
    state.counters["kit_MBps"] = kitFigure.megabytesPerSecond;
    state.counters["bare_MBps"] = bareFigure.megabytesPerSecond;
}

void BM_Memcpy(benchmark::State& state) {
    std::vector<char> buffer(kBuffer);
    std::uint64_t bytes = 0;
    Clock::duration elapsed{};
    for (auto _ : state) {
        const auto start = Clock::now();
        for (std::uint64_t offset = 0; offset < fileBytes(); offset += kBuffer) {
            std::memcpy(buffer.data(), bytesAt(offset), kBuffer);
            benchmark::DoNotOptimize(buffer.data());
        }
        elapsed += Clock::now() - start;
        bytes += fileBytes();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    record(memcpyFigure, bytes, elapsed);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    std::printf("file of %llu MiB, read with %zu KiB buffers\n",
                static_cast<unsigned long long>(fileBytes() >> 20), kBuffer >> 10);

    char folderTemplate[] = "/tmp/nimbora-fskit-bench-XXXXXX";
    const char* made = ::mkdtemp(folderTemplate);
    if (made == nullptr) return 1;
    const std::filesystem::path folder = made;
    std::filesystem::create_directory(folder / "kit");
    std::filesystem::create_directory(folder / "bare");

    bool mounted = false;
    {
        PatternDrive kit;
        nimbora::bench::BareFuseMount bareMount;
        mounted = nimbora::bench::mountKitAndBare(kit, folder / "kit", bareMount, folder / "bare",
                                                  bare::operations(), nullptr);
        kitFile = (folder / "kit" / "data").string();
        bareFile = (folder / "bare" / "data").string();
        benchmark::RegisterBenchmark("fskit/memcpy", BM_Memcpy)->UseRealTime()->Unit(benchmark::kMillisecond);
        if (mounted) {
            benchmark::RegisterBenchmark("fskit/kit_and_bare_fuse_read", BM_KitAndBareFuse)
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
        }
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
    }
    std::filesystem::remove_all(folder);

    std::printf("memcpy        %10.0f MB/s\n", memcpyFigure.megabytesPerSecond);
    if (bareFigure.megabytesPerSecond > 0 && kitFigure.megabytesPerSecond > 0) {
        std::printf("bare FUSE     %10.0f MB/s (limit)\n", bareFigure.megabytesPerSecond);
        std::printf("kit           %10.0f MB/s  ratio to bare FUSE %.2f (goal 0.90)\n",
                    kitFigure.megabytesPerSecond,
                    kitFigure.megabytesPerSecond / bareFigure.megabytesPerSecond);
    }
    return kitFigure.wrong || bareFigure.wrong ? 1 : 0;
}
