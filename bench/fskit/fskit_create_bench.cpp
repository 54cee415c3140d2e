// Creating many small files through two paths in one run:
//   kit    the file-system kit's FUSE media with a small in-memory handler set;
//   bare   a bare libfuse low-level file system keeping the same files in memory (the limit: the
//          same mount options, worker threads and time-outs, no kit).
// Each round creates NIMBORA_FSKIT_BENCH_FILES files (default 1000; 10000 for the table) of 4 KiB
// in a new folder of each, one after the other: open(O_CREAT | O_EXCL), one write, close. The two
// take turns in batches of kBatchFiles files, each first every other batch, so that a change of the
// machine's load within a round weighs on both alike. Printed: files per second of each, the kit's
// ratio to bare FUSE (goal: 0.95 or more) and the median of the batch pairs' ratios. Every
// request wakes a worker thread, and workers stay on the cores they start on: on cores shared with
// other busy processes the ratio follows where each side's workers landed; run the program on one
// core (taskset -c N) to compare the two paths' own cost. Without a usable /dev/fuse nothing runs.
#define FUSE_USE_VERSION 314
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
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

constexpr std::size_t kFileSize = 4096;
constexpr double kCacheTimeout = 1.0;
// Windows codes the handlers raise.
constexpr int kFileNotFound = 2;
constexpr int kFileExists = 80;

std::size_t fileCount() {
    const char* text = std::getenv("NIMBORA_FSKIT_BENCH_FILES");
    const long count = text != nullptr ? std::strtol(text, nullptr, 10) : 1000;
    return static_cast<std::size_t>(count > 0 ? count : 1000);
}

// ---- The kit: files and folders in memory by path.

class MemoryFiles : public nimbora::bench::BenchDrive {
  public:
    MemoryFiles() {
        entries_[L"/"] = Entry{true, {}};
        OnCreateFile = [](KitFileSystem* sender, const std::wstring& name, std::uint32_t,
                          std::uint32_t attributes, std::uint32_t, KitHandle&) {
            MemoryFiles& self = of(sender);
            std::lock_guard guard(self.lock_);
            const bool folder = (attributes & nimbora::fskit::kAttributeDirectory) != 0;
            if (!self.entries_.emplace(name, Entry{folder, {}}).second)
                throw nimbora::fskit::ECBFSError(kFileExists);
        };
        OnOpenFile = [](KitFileSystem* sender, const std::wstring& name, std::uint32_t, std::uint32_t,
                        KitHandle&) {
            MemoryFiles& self = of(sender);
            std::lock_guard guard(self.lock_);
            if (!self.entries_.contains(name)) throw nimbora::fskit::ECBFSError(kFileNotFound);
        };
        OnGetFileInfo = [](KitFileSystem* sender, const std::wstring& name, bool& exists, FileTime&,
                           FileTime&, FileTime&, std::uint64_t& size, std::uint64_t& allocation,
                           std::uint64_t&, std::uint32_t& attributes, std::uint32_t&, std::uint32_t&,
                           FileTime&) {
            MemoryFiles& self = of(sender);
            std::lock_guard guard(self.lock_);
            const auto it = self.entries_.find(name);
            exists = it != self.entries_.end();
            if (!exists) return;
            size = allocation = it->second.data.size();
            attributes =
                it->second.folder ? nimbora::fskit::kAttributeDirectory : nimbora::fskit::kAttributeNormal;
        };
        OnSetEndOfFile = [](KitFileSystem* sender, KitFileObject& file, KitHandle, std::uint64_t size) {
            MemoryFiles& self = of(sender);
            std::lock_guard guard(self.lock_);
            self.entries_[file.fileName()].data.resize(size);
        };
        OnReadFile = [](KitFileSystem* sender, KitFileObject& file, KitHandle, std::int64_t position,
                        void* buffer, std::uint32_t size, std::uint32_t& done) {
            MemoryFiles& self = of(sender);
            std::lock_guard guard(self.lock_);
            const std::string& data = self.entries_[file.fileName()].data;
            const auto offset = static_cast<std::size_t>(position);
            if (offset >= data.size()) return;
            done = static_cast<std::uint32_t>(std::min<std::size_t>(size, data.size() - offset));
            std::memcpy(buffer, data.data() + offset, done);
        };
        OnWriteFile = [](KitFileSystem* sender, KitFileObject& file, KitHandle, std::int64_t position,
                         const void* buffer, std::uint32_t size, std::uint32_t& done) {
            MemoryFiles& self = of(sender);
            std::lock_guard guard(self.lock_);
            std::string& data = self.entries_[file.fileName()].data;
            const auto offset = static_cast<std::size_t>(position);
            if (data.size() < offset + size) data.resize(offset + size);
            std::memcpy(data.data() + offset, buffer, size);
            done = size;
        };
    }

  private:
    struct Entry {
        bool folder = false;
        std::string data;
    };
    static MemoryFiles& of(KitFileSystem* sender) { return *static_cast<MemoryFiles*>(sender); }

    std::mutex lock_;
    std::map<std::wstring, Entry> entries_;  // guarded by lock_
};

// ---- Bare libfuse: the same in a few lines of the low-level API.

namespace bare {

struct Node {
    bool folder = false;
    std::string data;
    std::map<std::string, fuse_ino_t> children;
};

struct Files {
    std::mutex lock;
    std::vector<std::unique_ptr<Node>> nodes;  // guarded by lock; index 1 is the root (FUSE_ROOT_ID)
    Files() {
        nodes.resize(2);
        nodes[FUSE_ROOT_ID] = std::make_unique<Node>();
        nodes[FUSE_ROOT_ID]->folder = true;
    }
};

Files& files(fuse_req_t req) {
    return *static_cast<Files*>(fuse_req_userdata(req));
}

void fill(fuse_ino_t ino, const Node& node, struct stat& attributes) {
    attributes = {};
    attributes.st_ino = ino;
    attributes.st_uid = getuid();
    attributes.st_gid = getgid();
    attributes.st_mode = node.folder ? S_IFDIR | 0755 : S_IFREG | 0644;
    attributes.st_nlink = node.folder ? 2 : 1;
    attributes.st_size = static_cast<off_t>(node.data.size());
}

void replyEntry(fuse_req_t req, Files& all, fuse_ino_t ino) {
    fuse_entry_param entry{};
    entry.ino = ino;
    fill(ino, *all.nodes[ino], entry.attr);
    entry.attr_timeout = entry.entry_timeout = kCacheTimeout;
    fuse_reply_entry(req, &entry);
}

// A new child of `parent` named `name`; 0 when the name is taken.
fuse_ino_t add(Files& all, fuse_ino_t parent, const char* name, bool folder) {
    const auto ino = static_cast<fuse_ino_t>(all.nodes.size());
    if (!all.nodes[parent]->children.emplace(name, ino).second) return 0;
    all.nodes.push_back(std::make_unique<Node>());
    all.nodes.back()->folder = folder;
    return ino;
}

void init(void*, fuse_conn_info* conn) {
    conn->max_read = conn->max_write = 1 << 20;
    conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
}

void lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    Files& all = files(req);
    std::lock_guard guard(all.lock);
    const auto& children = all.nodes[parent]->children;
    const auto it = children.find(name);
    if (it == children.end()) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    replyEntry(req, all, it->second);
}

void getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    Files& all = files(req);
    std::lock_guard guard(all.lock);
    struct stat attributes {};
    fill(ino, *all.nodes[ino], attributes);
    fuse_reply_attr(req, &attributes, kCacheTimeout);
}

void setattr(fuse_req_t req, fuse_ino_t ino, struct stat* changed, int set, fuse_file_info*) {
    Files& all = files(req);
    std::lock_guard guard(all.lock);
    if ((set & FUSE_SET_ATTR_SIZE) != 0)
        all.nodes[ino]->data.resize(static_cast<std::size_t>(changed->st_size));
    struct stat attributes {};
    fill(ino, *all.nodes[ino], attributes);
    fuse_reply_attr(req, &attributes, kCacheTimeout);
}

void mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t) {
    Files& all = files(req);
    std::lock_guard guard(all.lock);
    const fuse_ino_t ino = add(all, parent, name, true);
    if (ino == 0) {
        fuse_reply_err(req, EEXIST);
        return;
    }
    replyEntry(req, all, ino);
}

void create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t, fuse_file_info* fi) {
    Files& all = files(req);
    std::lock_guard guard(all.lock);
    const fuse_ino_t ino = add(all, parent, name, false);
    if (ino == 0) {
        fuse_reply_err(req, EEXIST);
        return;
    }
    fuse_entry_param entry{};
    entry.ino = ino;
    fill(ino, *all.nodes[ino], entry.attr);
    entry.attr_timeout = entry.entry_timeout = kCacheTimeout;
    fuse_reply_create(req, &entry, fi);
}

void open(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    fuse_reply_open(req, fi);
}

void write(fuse_req_t req, fuse_ino_t ino, const char* buffer, size_t size, off_t offset, fuse_file_info*) {
    Files& all = files(req);
    std::lock_guard guard(all.lock);
    std::string& data = all.nodes[ino]->data;
    const auto at = static_cast<std::size_t>(offset);
    if (data.size() < at + size) data.resize(at + size);
    std::memcpy(data.data() + at, buffer, size);
    fuse_reply_write(req, size);
}

void replyDone(fuse_req_t req, fuse_ino_t, fuse_file_info*) {
    fuse_reply_err(req, 0);
}

fuse_lowlevel_ops operations() {
    fuse_lowlevel_ops ops{};
    ops.init = init;
    ops.lookup = lookup;
    ops.getattr = getattr;
    ops.setattr = setattr;
    ops.mkdir = mkdir;
    ops.create = create;
    ops.open = open;
    ops.write = write;
    ops.flush = replyDone;
    ops.release = replyDone;
    return ops;
}

}  // namespace bare

// ---- Measurements.

std::filesystem::path kitFolder, bareFolder;
double kitSeconds = 0, bareSeconds = 0;
std::uint64_t roundsDone = 0;
bool wrong = false;

// `prefix` then the decimal `number`, appended (GCC 12 at -O3 warns of overlapping copies in
// operator+ on strings).
std::string numbered(const char* prefix, std::uint64_t number) {
    std::string name = prefix;
    name += std::to_string(number);
    return name;
}

// Files of one batch: a few tens of milliseconds of work on each side.
constexpr std::size_t kBatchFiles = 250;

// Creates files `first` to `end` (exclusive) of the round's folder `folder`; the seconds it took,
// or a negative value when a call failed.
double createFiles(const std::filesystem::path& folder, std::size_t first, std::size_t end) {
    const std::vector<char> bytes(kFileSize, 'x');
    const auto start = Clock::now();
    for (std::size_t i = first; i < end; ++i) {
        const std::string path = (folder / numbered("f", i)).string();
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) return -1;
        const bool written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
        if (::close(fd) != 0 || !written) return -1;
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::vector<double> batchRatios;  // bare's seconds over the kit's, per batch pair

void BM_KitAndBareCreate(benchmark::State& state) {
    for (auto _ : state) {
        const std::filesystem::path kit = kitFolder / numbered("r", roundsDone);
        const std::filesystem::path bare = bareFolder / numbered("r", roundsDone);
        if (::mkdir(kit.c_str(), 0755) != 0 || ::mkdir(bare.c_str(), 0755) != 0) {
            wrong = true;
            state.SkipWithError("creating a folder failed");
            return;
        }
        for (std::size_t first = 0, batch = 0; first < fileCount(); first += kBatchFiles, ++batch) {
            const std::size_t end = std::min(fileCount(), first + kBatchFiles);
            const bool kitFirst = batch % 2 == 0;
            const double one = createFiles(kitFirst ? kit : bare, first, end);
            const double other = createFiles(kitFirst ? bare : kit, first, end);
            if (one < 0 || other < 0) {
                wrong = true;
                state.SkipWithError("creating a file failed");
                return;
            }
            const double kitTime = kitFirst ? one : other;
            const double bareTime = kitFirst ? other : one;
            kitSeconds += kitTime;
            bareSeconds += bareTime;
            batchRatios.push_back(bareTime / kitTime);
        }
        ++roundsDone;
    }
    const double files = static_cast<double>(roundsDone * fileCount());
    state.counters["kit_files_per_s"] = files / kitSeconds;
    state.counters["bare_files_per_s"] = files / bareSeconds;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    std::printf("%zu files of %zu bytes per round\n", fileCount(), kFileSize);

    char folderTemplate[] = "/tmp/nimbora-fskit-create-bench-XXXXXX";
    const char* made = ::mkdtemp(folderTemplate);
    if (made == nullptr) return 1;
    const std::filesystem::path folder = made;
    kitFolder = folder / "kit";
    bareFolder = folder / "bare";
    std::filesystem::create_directory(kitFolder);
    std::filesystem::create_directory(bareFolder);

    bool mounted = false;
    {
        MemoryFiles kit;
        bare::Files bareFiles;
        nimbora::bench::BareFuseMount bareMount;
        mounted = nimbora::bench::mountKitAndBare(kit, kitFolder, bareMount, bareFolder, bare::operations(),
                                                  &bareFiles);
        if (mounted) {
            benchmark::RegisterBenchmark("fskit/kit_and_bare_fuse_create", BM_KitAndBareCreate)
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
        }
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
    }
    std::filesystem::remove_all(folder);

    if (kitSeconds > 0 && bareSeconds > 0) {
        const double files = static_cast<double>(roundsDone * fileCount());
        std::printf("bare FUSE     %10.0f files/s (limit)\n", files / bareSeconds);
        std::printf("kit           %10.0f files/s  ratio to bare FUSE %.2f (goal 0.95)\n", files / kitSeconds,
                    bareSeconds / kitSeconds);
        std::printf("median ratio of the %zu batch pairs of %zu files: %.2f\n", batchRatios.size(),
                    kBatchFiles, median(batchRatios));
    }
    return wrong ? 1 : 0;
}
