// A folder tree of 100,000 entries (1,000 directories of 100 files; one name in ten not ASCII:
// either accent form, capitals, full-width letters, CJK) built with createEntry, then getEntry of
// existing paths in random order, a quarter of them spelled in another case or form. Beside the
// lookups, measured in the same run, the limit: the key forms of the same directory and name
// parts alone, and lookups of those forms in plain std::unordered_maps (directory form to name
// form to entry, each lookup handing out a copy of the entry's pointer as getEntry does). Goal:
// getEntry at 0.5 or more of the limit's rate (rates in CPU time).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/vfs/BenchTree.h"
#include "core/vfs/VfsKey.h"
#include "core/vfs/VirtualFilesystem.h"

namespace {

using namespace nimbora::bench;
using nimbora::VFSEntryPtr;
using nimbora::VirtualFilesystem;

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
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * treeEntries()));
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
class SummaryReporter : public CountersReporter {
  public:
    SummaryReporter(double buildSeconds, double rssBytesPerEntry)
        : buildSeconds_(buildSeconds), rssBytesPerEntry_(rssBytesPerEntry) {}

    void Finalize() override {
        ConsoleReporter::Finalize();
        const double lookups = rates_["getEntry/s"];
        const double forms = rates_["forms/s"];
        const double plain = rates_["plain/s"];
        const double limit = forms > 0 && plain > 0 ? 1.0 / (1.0 / forms + 1.0 / plain) : 0;
        std::printf("\nTree of %zu entries (1 name in 10 not ASCII):\n", treeEntries());
        std::printf("  createEntry           %12.0f entries/s (first build %.0f entries/s)\n",
                    rates_["items_per_second"], static_cast<double>(treeEntries()) / buildSeconds_);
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
    const double rssPerEntry = static_cast<double>(peakRssKib() - rssBefore) * 1024.0 / treeEntries();
    SummaryReporter reporter(buildSeconds, rssPerEntry);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
