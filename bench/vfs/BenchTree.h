// The folder tree of the tree benchmarks: 100,000 entries (1,000 directories of 100 files; one
// name in ten not ASCII: either accent form, capitals, full-width letters, CJK), with each
// name's spelling in another case or form, the clocks the benchmarks read and their reporter.
// NIMBORA_TREE_BENCH_DIRECTORIES sets the directories (default 1,000, the figures' tree; the CI
// smoke runs take 20).
#pragma once

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/vfs/VirtualFilesystem.h"

namespace nimbora::bench {

inline constexpr int kFilesPerDirectory = 100;

// The tree's directories: NIMBORA_TREE_BENCH_DIRECTORIES, 1,000 when unset.
inline int treeDirectories() {
    static const int count = [] {
        const char* text = std::getenv("NIMBORA_TREE_BENCH_DIRECTORIES");
        const long value = text != nullptr ? std::strtol(text, nullptr, 10) : 1000;
        return static_cast<int>(value > 0 ? value : 1000);
    }();
    return count;
}

// The tree's entries: every directory and its files.
inline std::size_t treeEntries() {
    return static_cast<std::size_t>(treeDirectories()) * (kFilesPerDirectory + 1);
}

// A name as stored and the same name in another case or form.
struct Name {
    std::string stored;
    std::string other;
};

inline std::string swapAsciiCase(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        } else if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

// Name `i`: one in ten is not ASCII, in five kinds.
inline Name nameOf(const char* stem, int i) {
    const std::string n = std::to_string(i);
    if (i % 10 != 3) return {stem + n + ".txt", swapAsciiCase(stem + n + ".txt")};
    switch ((i / 10) % 5) {
        case 0:  // precomposed accent, looked up decomposed
            return {"caf\u00e9-" + n, "CAFE\u0301-" + n};
        case 1:  // decomposed accent, looked up precomposed
            return {"re\u0301sume\u0301-" + n, "R\u00c9SUM\u00c9-" + n};
        case 2:  // capitals outside ASCII
            return {"\u00c4RGER-" + n, "\u00e4rger-" + n};
        case 3:  // full-width letters, looked up in ASCII
            return {"\uff26\uff29\uff2c\uff25-" + n, "file-" + n};
        default:  // CJK, with an ASCII tail in another case
            return {"\u5199\u771f-" + n + "a", "\u5199\u771f-" + n + "A"};
    }
}

struct Probe {
    std::string path;  // what getEntry is given
    std::string dir;   // its parts, for the limit
    std::string name;
};

struct Fixture {
    std::vector<std::string> paths;  // creation order: each directory, then its files
    std::vector<Probe> probes;       // every file once, in random order
};

inline const Fixture& fixture() {
    static const Fixture built = [] {
        Fixture f;
        std::vector<Probe> probes;
        std::mt19937 random(20120901);
        for (int d = 0; d < treeDirectories(); ++d) {
            const Name dir = nameOf("Dir", d);
            f.paths.push_back("/" + dir.stored);
            for (int i = 0; i < kFilesPerDirectory; ++i) {
                const Name file = nameOf("Report-", d * kFilesPerDirectory + i);
                f.paths.push_back("/" + dir.stored + "/" + file.stored);
                const bool other = random() % 4 == 0;
                const std::string dirPart = "/" + (other ? dir.other : dir.stored);
                const std::string namePart = other ? file.other : file.stored;
                probes.push_back({dirPart + "/" + namePart, dirPart, namePart});
            }
        }
        std::shuffle(probes.begin(), probes.end(), random);
        f.probes = std::move(probes);
        return f;
    }();
    return built;
}

inline void build(VirtualFilesystem& tree) {
    const Fixture& f = fixture();
    for (std::size_t i = 0; i < f.paths.size(); ++i) {
        VFSEntryPtr entry;
        if (i % (kFilesPerDirectory + 1) == 0) {
            entry = std::make_shared<VFSEntry>();
            entry->type = kDirectoryEntry;
        }
        tree.createEntry(f.paths[i], 0644, std::move(entry));
    }
}

// Sizes, keypairs and nimboraTimes for the files, as a cloudified tree has them.
inline void fillFiles(VirtualFilesystem& tree) {
    std::mt19937_64 random(20120902);
    std::lock_guard lock(tree.treeLock());
    for (auto& [dir, names] : tree.directories()) {
        for (auto& [name, entry] : names) {
            if (!entry || entry->type != kFileEntry) continue;
            entry->size = random() % (64u << 20);
            for (auto& byte : entry->keypair.blockId) byte = static_cast<std::uint8_t>(random());
            for (auto& byte : entry->keypair.key) byte = static_cast<std::uint8_t>(random());
            entry->nimboraTime = 1350000000000 + random() % 1000000000;
        }
    }
}

inline long peakRssKib() {
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

inline double threadCpuSeconds() {
    struct timespec now {};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The console's table, keeping the counters of the runs by name for a summary after it.
class CountersReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration) continue;
            for (const auto& [name, counter] : run.counters) rates_[name] = counter.value;
        }
    }

  protected:
    std::map<std::string, double> rates_;
};

}  // namespace nimbora::bench
