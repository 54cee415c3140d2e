// A folder tree of 100,000 entries (1,000 directories of 100 files; one name in ten not ASCII:
// either accent form, capitals, full-width letters, CJK) built with createEntry, then getEntry of
// existing paths in random order, a quarter of them spelled in another case or form. Beside the
// lookups, measured in the same run, the limit: the key forms of the same directory and name
// parts alone, and lookups of those forms in plain std::unordered_maps (directory form to name
// form to entry, each lookup handing out a copy of the entry's pointer as getEntry does). Goal:
// getEntry at 0.5 or more of the limit's rate (rates in CPU time).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/vfs/VfsKey.h"
#include "core/vfs/VirtualFilesystem.h"

namespace {

using nimbora::VFSEntryPtr;
using nimbora::VirtualFilesystem;

constexpr int kDirectories = 1000;
constexpr int kFilesPerDirectory = 100;
constexpr std::size_t kEntries = kDirectories * (kFilesPerDirectory + 1);

// A name as stored and the same name in another case or form.
struct Name {
    std::string stored;
    std::string other;
};

std::string swapAsciiCase(std::string text) {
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
Name nameOf(const char* stem, int i) {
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

const Fixture& fixture() {
    static const Fixture built = [] {
        Fixture f;
        std::vector<Probe> probes;
        std::mt19937 random(20120901);
        for (int d = 0; d < kDirectories; ++d) {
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

void build(VirtualFilesystem& tree) {
    const Fixture& f = fixture();
    for (std::size_t i = 0; i < f.paths.size(); ++i) {
        VFSEntryPtr entry;
        if (i % (kFilesPerDirectory + 1) == 0) {
            entry = std::make_shared<nimbora::VFSEntry>();
            entry->type = nimbora::kDirectoryEntry;
        }
        tree.createEntry(f.paths[i], 0644, std::move(entry));
    }
}

VirtualFilesystem& sharedTree() {
    static VirtualFilesystem* const tree = [] {
        auto* made = new VirtualFilesystem();  // kept to the end of the program
        build(*made);
        return made;
    }();
    return *tree;
}

// The limit's map: key form of the directory, then key form of the name.
using PlainMap = std::unordered_map<std::string, std::unordered_map<std::string, VFSEntryPtr>>;

const PlainMap& plainMap() {
    static const PlainMap map = [] {
        PlainMap m;
        for (const std::string& path : fixture().paths) {
            std::string dir, name;
            VirtualFilesystem::splitPath(path, dir, name);
            m[nimbora::vfsKeyForm(dir)][nimbora::vfsKeyForm(name)] = std::make_shared<nimbora::VFSEntry>();
        }
        return m;
    }();
    return map;
}

struct Forms {
    std::string dir;
    std::string name;
};

const std::vector<Forms>& probeForms() {
    static const std::vector<Forms> forms = [] {
        std::vector<Forms> all;
        for (const Probe& p : fixture().probes)
            all.push_back({nimbora::vfsKeyForm(p.dir), nimbora::vfsKeyForm(p.name)});
        return all;
    }();
    return forms;
}

long peakRssKib() {
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

void BM_CreateEntries(benchmark::State& state) {
    fixture();
    for (auto _ : state) {
        VirtualFilesystem tree;
        build(tree);
        state.PauseTiming();  // the tree's destruction is not counted
        {
            VirtualFilesystem gone;
            std::swap(gone.directories(), tree.directories());
        }
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kEntries));
}

double threadCpuSeconds() {
    struct timespec now {};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// getEntry and the limit's two parts take turns over the same batch of probes, each timed in this
// thread's CPU time, so that load from elsewhere falls on all three alike.
void BM_LookupsInTurns(benchmark::State& state) {
    constexpr std::size_t kBatch = 4096;
    VirtualFilesystem& tree = sharedTree();
    const std::vector<Probe>& probes = fixture().probes;
    const std::vector<Forms>& forms = probeForms();
    const PlainMap& map = plainMap();
    double getEntrySeconds = 0, formSeconds = 0, plainSeconds = 0;
    std::size_t lookups = 0;
    std::size_t start = 0;
    for (auto _ : state) {
        const std::size_t end = std::min(start + kBatch, probes.size());
        const double t0 = threadCpuSeconds();
        for (std::size_t i = start; i < end; ++i) {
            const VFSEntryPtr found = tree.getEntry(probes[i].path);
            if (!found) state.SkipWithError(("not found: " + probes[i].path).c_str());
            benchmark::DoNotOptimize(found);
        }
        const double t1 = threadCpuSeconds();
        for (std::size_t i = start; i < end; ++i) {
            benchmark::DoNotOptimize(nimbora::vfsKeyForm(probes[i].dir));
            benchmark::DoNotOptimize(nimbora::vfsKeyForm(probes[i].name));
        }
        const double t2 = threadCpuSeconds();
        for (std::size_t i = start; i < end; ++i) {
            // As getEntry does: find the directory, find the name, hand out a copy of the pointer.
            VFSEntryPtr found;
            if (const auto dir = map.find(forms[i].dir); dir != map.end()) {
                if (const auto name = dir->second.find(forms[i].name); name != dir->second.end())
                    found = name->second;
            }
            if (!found) state.SkipWithError("form not found");
            benchmark::DoNotOptimize(found);
        }
        const double t3 = threadCpuSeconds();
        getEntrySeconds += t1 - t0;
        formSeconds += t2 - t1;
        plainSeconds += t3 - t2;
        lookups += end - start;
        start = end == probes.size() ? 0 : end;
    }
    const auto n = static_cast<double>(lookups);
    state.counters["getEntry/s"] = n / getEntrySeconds;
    state.counters["forms/s"] = n / formSeconds;
    state.counters["plain/s"] = n / plainSeconds;
}

BENCHMARK(BM_CreateEntries)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LookupsInTurns)->Unit(benchmark::kMillisecond);

// Prints the usual table, then the figures against the limit.
class SummaryReporter : public benchmark::ConsoleReporter {
  public:
    SummaryReporter(double buildSeconds, double rssBytesPerEntry)
        : buildSeconds_(buildSeconds), rssBytesPerEntry_(rssBytesPerEntry) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration) continue;
            for (const auto& [name, counter] : run.counters) rates_[name] = counter.value;
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        const double lookups = rates_["getEntry/s"];
        const double forms = rates_["forms/s"];
        const double plain = rates_["plain/s"];
        const double limit = forms > 0 && plain > 0 ? 1.0 / (1.0 / forms + 1.0 / plain) : 0;
        std::printf("\nTree of %zu entries (1 name in 10 not ASCII):\n", kEntries);
        std::printf("  createEntry           %12.0f entries/s (first build %.0f entries/s)\n",
                    rates_["items_per_second"], static_cast<double>(kEntries) / buildSeconds_);
        std::printf("  peak RSS              %12.0f bytes per entry\n", rssBytesPerEntry_);
        std::printf("  getEntry              %12.0f lookups/s (1 in 4 in another case or form)\n", lookups);
        std::printf("  limit                 %12.0f lookups/s (key forms %.0f/s, plain lookups %.0f/s)\n",
                    limit, forms, plain);
        std::printf("  ratio                 %12.2f (goal 0.5 or more)\n", limit > 0 ? lookups / limit : 0);
        std::printf("  keys' share of limit  %12.2f\n", forms > 0 && limit > 0 ? limit / forms : 0);
        std::fflush(stdout);
    }

  private:
    double buildSeconds_;
    double rssBytesPerEntry_;
    std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    fixture();
    const long rssBefore = peakRssKib();
    const auto start = std::chrono::steady_clock::now();
    sharedTree();
    const double buildSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double rssPerEntry = static_cast<double>(peakRssKib() - rssBefore) * 1024.0 / kEntries;
    SummaryReporter reporter(buildSeconds, rssPerEntry);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
