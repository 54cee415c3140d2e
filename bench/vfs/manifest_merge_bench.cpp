// mergeServerManifest of another computer's manifest of the 100,000-entry folder tree of the tree
// benchmark (1,000 directories of 100 files, one name in ten not ASCII) into the open tree: 1% of
// the entries differ, a third each changed (newer, another size), new and deleted. Beside it,
// measured in the same run, the limit: parseManifest of the same bytes into a table. Each round
// merges into a fresh copy of the open tree (made untimed); the merge, the parse and the merge's
// parts (on another fresh copy: the received manifest read and prepared, readMergeOffer; the
// offer taken, mergeOffer, which is the time the open tree's lock is held; the received tree's
// release) take turns, timed in this thread's CPU time, after an untimed round (the process's
// first, whose figures are printed apart). Goal: the merge at most twice the parse.
// The lock's figure is set beside what it must at least be held for: each offered entry looked
// up once in the open tree's index.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "bench/vfs/BenchTree.h"
#include "core/runtime/CoreThreadGroups.h"
#include "core/runtime/TimeUtils.h"
#include "core/vfs/VirtualFilesystem.h"

namespace {

using namespace nimbora::bench;
using nimbora::VFSDirectoryMap;
using nimbora::VFSEntry;
using nimbora::VFSEntryPtr;
using nimbora::VirtualFilesystem;

constexpr const char* kFolderUuid = "5f7a1b2c-3d4e-4f50-8a61-7b8c9d0e1f23";
constexpr const char* kMountPoint = "/bench/mount";

struct Manifests {
    std::string open;      // the open tree's manifest
    std::string incoming;  // the other computer's
    std::size_t changed = 0, added = 0, deleted = 0;
};

// The open tree from its manifest, mounted, its tracker indexed.
std::unique_ptr<VirtualFilesystem> openTree(const std::string& bytes) {
    auto tree = std::make_unique<VirtualFilesystem>();
    tree->replaceTreeFromManifest(bytes);
    tree->setMountPoint(kMountPoint);
    tree->uuidSync().adoptChildren(kFolderUuid, *tree);
    return tree;
}

const Manifests& manifests() {
    static const Manifests made = [] {
        Manifests m;
        VirtualFilesystem source;
        {
            std::lock_guard lock(source.treeLock());
            source.header().uuid = kFolderUuid;
        }
        build(source);
        fillFiles(source);
        m.open = source.buildManifest().bytes;
        // Every hundredth file differs on the other computer, in turn changed, new and deleted.
        const std::uint64_t later = static_cast<std::uint64_t>(nimbora::currentTimeMillis(true));
        const Fixture& f = fixture();
        for (std::size_t i = 1; i < f.paths.size(); i += 100) {
            const VFSEntryPtr entry = source.getEntry(f.paths[i]);
            if (!entry || entry->type != nimbora::kFileEntry) continue;
            switch ((i / 100) % 3) {
                case 0:
                    entry->nimboraTime = later;
                    entry->size += 1;
                    ++m.changed;
                    break;
                case 1: {
                    auto added = std::make_shared<VFSEntry>();
                    source.createEntry(f.paths[i] + ".new", 0644, added);
                    added->nimboraTime = later;
                    ++m.added;
                    break;
                }
                default:
                    source.uuidSync().recordDeletion(entry->uuid, later);
                    source.deleteEntry(f.paths[i], false, false);
                    ++m.deleted;
                    break;
            }
        }
        m.incoming = source.buildManifest().bytes;
        return m;
    }();
    return made;
}

void drainRefreshes() {
    const auto queue = nimbora::OSUpdateThread_ThreadGroup::queue();
    while (queue->size() > 0) {
        nimbora::OSUpdateThread_ThreadGroup::Queue::Item item;
        if (!queue->pop(item, true)) break;
    }
}

// What the tree lock must be held for at least: each offered entry's uuid looked up once in the
// open tree's index and its time compared, under the tree lock and the tracker's. Returns how
// many are newer.
std::size_t lookUpAlone(VirtualFilesystem& tree, const nimbora::UUIDSyncManager::MergeOffer& offer) {
    std::lock_guard treeLock(tree.treeLock());
    std::lock_guard trackerLock(tree.uuidSync().lock());
    std::size_t newer = 0;
    for (const VFSEntryPtr& entry : offer.entries) {
        const VFSEntryPtr local = tree.uuidSync().indexedEntry(entry->uuid);
        if (!local || local->nimboraTime < entry->nimboraTime) ++newer;
    }
    return newer;
}

// One round's times, in seconds.
struct Round {
    double merge = 0, parse = 0, read = 0, lookUp = 0, hold = 0, release = 0;

    Round& operator+=(const Round& other) {
        merge += other.merge;
        parse += other.parse;
        read += other.read;
        lookUp += other.lookUp;
        hold += other.hold;
        release += other.release;
        return *this;
    }
};

Round runRound(const Manifests& m, benchmark::State& state) {
    Round round;
    auto tree = openTree(m.open);
    const double t0 = threadCpuSeconds();
    tree->mergeServerManifest(m.incoming);
    const double t1 = threadCpuSeconds();
    tree.reset();
    drainRefreshes();

    VirtualFilesystem parser;
    const double t2 = threadCpuSeconds();
    VFSDirectoryMap table = parser.parseManifest(m.incoming);
    const double t3 = threadCpuSeconds();
    if (table.size() != static_cast<std::size_t>(treeDirectories()) + 1) state.SkipWithError("wrong table");
    VFSDirectoryMap().swap(table);

    // The merge's parts: the received manifest read and prepared, the lock held, the received
    // tree released.
    auto held = openTree(m.open);
    const double t4 = threadCpuSeconds();
    auto received = std::make_unique<VirtualFilesystem>();
    auto offer = received->readMergeOffer(m.incoming);
    const double t4a = threadCpuSeconds();
    if (!offer || lookUpAlone(*held, *offer) != m.changed + m.added) state.SkipWithError("wrong offer");
    const double t5 = threadCpuSeconds();
    const int taken = offer ? held->mergeOffer(*offer) : -1;
    const double t6 = threadCpuSeconds();
    offer.reset();
    received.reset();
    const double t7 = threadCpuSeconds();
    if (static_cast<std::size_t>(taken) != m.changed + m.added) state.SkipWithError("wrong merge");
    held.reset();
    drainRefreshes();

    round.merge = t1 - t0;
    round.parse = t3 - t2;
    round.read = t4a - t4;
    round.lookUp = t5 - t4a;
    round.hold = t6 - t5;
    round.release = t7 - t6;
    return round;
}

// The process's first round, in a heap that has never held two trees at once: kept apart.
std::optional<Round>& firstRound() {
    static std::optional<Round> first;
    return first;
}

void BM_MergeInTurns(benchmark::State& state) {
    const Manifests& m = manifests();
    // An untimed round first: the first merge of a process is the first to need the memory of a
    // second tree (fresh pages, the heap's top grown), which the parse after it reuses. Without
    // it, a run of one round compares a cold merge with a warm parse.
    const Round warmUp = runRound(m, state);
    if (!firstRound()) firstRound() = warmUp;
    Round total;
    for (auto _ : state) total += runRound(m, state);
    const auto rounds = static_cast<double>(state.iterations());
    state.counters["merge/s"] = rounds / total.merge;
    state.counters["parse/s"] = rounds / total.parse;
    state.counters["read/s"] = rounds / total.read;
    state.counters["hold/s"] = rounds / total.hold;
    state.counters["release/s"] = rounds / total.release;
    state.counters["lookup/s"] = rounds / total.lookUp;
}

BENCHMARK(BM_MergeInTurns)->Unit(benchmark::kMillisecond);

class SummaryReporter : public CountersReporter {
  public:
    void Finalize() override {
        ConsoleReporter::Finalize();
        const Manifests& m = manifests();
        const double merge = 1e3 / rates_["merge/s"], parse = 1e3 / rates_["parse/s"];
        const double hold = 1e3 / rates_["hold/s"], read = 1e3 / rates_["read/s"];
        const double release = 1e3 / rates_["release/s"], lookUp = 1e3 / rates_["lookup/s"];
        std::printf("\nMerge of a manifest of %zu entries (%zu bytes): %zu changed, %zu new, %zu deleted\n",
                    treeEntries(), m.incoming.size(), m.changed, m.added, m.deleted);
        std::printf(
            "  mergeServerManifest %8.1f ms   parseManifest (limit) %8.1f ms   ratio %.2f (goal 2 or less)\n",
            merge, parse, parse > 0 ? merge / parse : 0);
        std::printf(
            "  of which, measured apart: received manifest read and prepared %.1f ms, tree lock held %.1f "
            "ms, "
            "received tree released %.1f ms\n",
            read, hold, release);
        std::printf(
            "  tree lock held %.1f ms; each offered uuid looked up once alone (its limit) %.1f ms, ratio "
            "%.2f\n",
            hold, lookUp, lookUp > 0 ? hold / lookUp : 0);
        if (const std::optional<Round>& first = firstRound()) {
            std::printf(
                "  first round of the process (untimed, for reference): merge %.1f ms, parse %.1f ms, ratio "
                "%.2f\n",
                first->merge * 1e3, first->parse * 1e3, first->parse > 0 ? first->merge / first->parse : 0);
        }
        std::fflush(stdout);
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    manifests();
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
