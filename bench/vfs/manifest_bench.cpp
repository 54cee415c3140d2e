// The 100,000-entry folder tree of the tree benchmark (each file given a size and a keypair)
// built into a manifest with buildManifest and read back with parseManifest. Beside each,
// measured in the same run, the limit: the message library alone on the same manifest, that is
// the serialisation of the same Manifest message (model::serializeMessage) and the parse of the
// same bytes into a new Manifest (model::parseManifest). Each pair takes turns, the parses in an
// order that changes every round, timed in this thread's CPU time; neither the parsed table's
// release nor the parsed message's is counted. Goal: both at 0.5 or more of the message
// library's speed. Peak RSS is the growth of the process's peak resident size over the first
// build and parse, per entry.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>

#include "bench/vfs/BenchTree.h"
#include "core/model/DataStructures.pb.h"
#include "core/model/MessageCodec.h"
#include "core/vfs/VirtualFilesystem.h"

namespace {

using namespace nimbora::bench;
using nimbora::VFSDirectoryMap;
using nimbora::VirtualFilesystem;
namespace nds = NimboraDataStructures;

VirtualFilesystem& sharedTree() {
    static VirtualFilesystem* const tree = [] {
        auto* made = new VirtualFilesystem();  // kept to the end of the program
        build(*made);
        fillFiles(*made);
        return made;
    }();
    return *tree;
}

struct FirstRound {
    double buildSeconds = 0;
    double parseSeconds = 0;
    std::size_t bytes = 0;
    double rssBytesPerEntry = 0;
};

// Reads the fields a manifest takes from every entry once, in the walk's order: what any build
// must at least do. A figure for reference, not a limit.
std::size_t walkTree(VirtualFilesystem& tree) {
    std::size_t sum = 0;
    std::lock_guard lock(tree.treeLock());
    for (const auto& [dir, names] : tree.directories()) {
        for (const auto& [name, entry] : names) {
            if (!entry || entry->name.empty()) continue;
            sum += entry->uuid.size() + entry->parentUUID.size() + entry->name.size() + entry->size +
                   entry->keypair.blockId[0] + static_cast<unsigned char>(entry->uuid.back()) +
                   static_cast<unsigned char>(entry->name.back());
        }
    }
    return sum;
}

// buildManifest, the serialisation of the same message alone and the walk alone, in turns.
void BM_BuildInTurns(benchmark::State& state) {
    VirtualFilesystem& tree = sharedTree();
    nds::Manifest message;
    if (!nimbora::model::parseManifest(message, tree.buildManifest().bytes))
        state.SkipWithError("unreadable");
    double buildSeconds = 0, serializeSeconds = 0, walkSeconds = 0;
    for (auto _ : state) {
        const double t0 = threadCpuSeconds();
        benchmark::DoNotOptimize(tree.buildManifest());
        const double t1 = threadCpuSeconds();
        benchmark::DoNotOptimize(nimbora::model::serializeMessage(message));
        const double t2 = threadCpuSeconds();
        benchmark::DoNotOptimize(walkTree(tree));
        const double t3 = threadCpuSeconds();
        buildSeconds += t1 - t0;
        serializeSeconds += t2 - t1;
        walkSeconds += t3 - t2;
    }
    const auto rounds = static_cast<double>(state.iterations());
    state.counters["build/s"] = rounds / buildSeconds;
    state.counters["serialize/s"] = rounds / serializeSeconds;
    state.counters["walk/s"] = rounds / walkSeconds;
}

// parseManifest and the parse of the same bytes into a new Manifest alone, in turns; the table
// and the message are released untimed.
void BM_ParseInTurns(benchmark::State& state) {
    const std::string bytes = sharedTree().buildManifest().bytes;
    VirtualFilesystem tree;
    double parseSeconds = 0, messageSeconds = 0;
    const auto ours = [&] {
        const double t0 = threadCpuSeconds();
        VFSDirectoryMap table = tree.parseManifest(bytes);
        const double t1 = threadCpuSeconds();
        if (table.size() != static_cast<std::size_t>(treeDirectories()) + 1)
            state.SkipWithError("wrong table");
        VFSDirectoryMap().swap(table);
        parseSeconds += t1 - t0;
    };
    const auto library = [&] {
        const double t0 = threadCpuSeconds();
        auto message = std::make_unique<nds::Manifest>();
        if (!nimbora::model::parseManifest(*message, bytes)) state.SkipWithError("unreadable");
        const double t1 = threadCpuSeconds();
        message.reset();
        messageSeconds += t1 - t0;
    };
    // Each parse runs in the heap the other's release left: the order changes every round, so
    // that neither always meets the other's freed chunks.
    bool oursFirst = true;
    for (auto _ : state) {
        if (oursFirst) {
            ours();
            library();
        } else {
            library();
            ours();
        }
        oursFirst = !oursFirst;
    }
    const auto rounds = static_cast<double>(state.iterations());
    state.counters["parse/s"] = rounds / parseSeconds;
    state.counters["message/s"] = rounds / messageSeconds;
}

BENCHMARK(BM_BuildInTurns)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseInTurns)->Unit(benchmark::kMillisecond);

// Prints the usual table, then the figures against the limits.
class SummaryReporter : public CountersReporter {
  public:
    explicit SummaryReporter(const FirstRound& first) : first_(first) {}

    void Finalize() override {
        ConsoleReporter::Finalize();
        const double build = rates_["build/s"], serialize = rates_["serialize/s"];
        const double parse = rates_["parse/s"], message = rates_["message/s"], walk = rates_["walk/s"];
        std::printf("\nManifest of a tree of %zu entries: %zu bytes; peak RSS %.0f bytes per entry\n",
                    treeEntries(), first_.bytes, first_.rssBytesPerEntry);
        std::printf("  first round           build %.1f ms, parse %.1f ms\n", first_.buildSeconds * 1e3,
                    first_.parseSeconds * 1e3);
        std::printf(
            "  buildManifest         %8.1f ms   serialisation alone %8.1f ms   ratio %.2f (goal 0.5 or "
            "more)\n",
            1e3 / build, 1e3 / serialize, serialize > 0 ? build / serialize : 0);
        std::printf("  walk of the tree      %8.1f ms   (every entry's fields read once; for reference)\n",
                    1e3 / walk);
        std::printf(
            "  parseManifest         %8.1f ms   message parse alone %8.1f ms   ratio %.2f (goal 0.5 or "
            "more)\n",
            1e3 / parse, 1e3 / message, message > 0 ? parse / message : 0);
        std::fflush(stdout);
    }

  private:
    FirstRound first_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    VirtualFilesystem& tree = sharedTree();
    FirstRound first;
    const long rssBefore = peakRssKib();
    {
        double t0 = threadCpuSeconds();
        const std::string bytes = tree.buildManifest().bytes;
        double t1 = threadCpuSeconds();
        VirtualFilesystem parsed;
        const VFSDirectoryMap table = parsed.parseManifest(bytes);
        double t2 = threadCpuSeconds();
        first = {t1 - t0, t2 - t1, bytes.size(), 0};
    }
    first.rssBytesPerEntry = static_cast<double>(peakRssKib() - rssBefore) * 1024.0 / treeEntries();
    SummaryReporter reporter(first);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
