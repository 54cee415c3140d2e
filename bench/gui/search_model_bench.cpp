// The search popup's table with many hits, offscreen, in turns each round:
//   hits   N hits (10,000 and 100,000) added to a new model in batches of 1,000, as the search
//          thread hands them over, then narrowed to the tenth whose names hold the new term (the
//          kept hits spread over the whole list); time per hit, and of the two parts alone.
//   popup  the same through the popup (its table shown), for reference.
// Goal: the model's time per hit at 100,000 at most 1.5 x at 10,000 (the median of the rounds'
// ratios).
//
// NIMBORA_SEARCH_MODEL_BENCH_ROUNDS sets the rounds (default 3; the figures come from 20);
// NIMBORA_SEARCH_MODEL_BENCH_HITS the larger number of hits (default 100,000; the smaller is a
// tenth of it; the counters keep their names).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QTableView>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "gui/main/RxUISearch.h"
#include "gui/main/RxUISearchModel.h"
#include "gui/main/SearchHit.h"
#include "gui/shell/ShellParts.h"
#include "tests/gui/support/FakeCore.h"
#include "tests/gui/support/GuiTestFolders.h"
#include "tests/gui/support/ScriptedPrompts.h"

namespace nimbora {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBatch = 1000;
// One hit in this many holds the narrowing term.
constexpr int kKeptOneIn = 10;

int benchRounds() {
    const char* rounds = std::getenv("NIMBORA_SEARCH_MODEL_BENCH_ROUNDS");
    const int value = rounds == nullptr ? 3 : std::atoi(rounds);
    return value > 0 ? value : 3;
}

int largeHits() {
    const char* hits = std::getenv("NIMBORA_SEARCH_MODEL_BENCH_HITS");
    const int value = hits == nullptr ? 100000 : std::atoi(hits);
    return value >= 10 ? value : 100000;
}

int smallHits() {
    return largeHits() / 10;
}

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

// `count` hits of a search for "pho" in batches of kBatch, a tenth of them (at random places)
// also holding "photon"; how many do is returned in `kept`.
std::vector<SearchHits> makeBatches(int count, std::mt19937& random, int& kept) {
    static const char* const folders[] = {"Pictures", "Documents", "Phones", "2024", "Übung", "shared"};
    static const char* const extensions[] = {".jpg", ".png", ".pdf", ".txt", ".mp3", ""};
    std::uniform_int_distribution<int> pick(0, 5);
    std::uniform_int_distribution<int> one(0, kKeptOneIn - 1);
    std::vector<SearchHits> batches;
    kept = 0;
    for (int i = 0; i < count; ++i) {
        if (i % kBatch == 0) batches.emplace_back();
        const bool keep = one(random) == 0;
        kept += keep ? 1 : 0;
        SearchHit hit;
        hit.path = QStringLiteral("/home/user/Nimbora/Folder %1/%2/%3-%4%5")
                       .arg(i % 7)
                       .arg(QString::fromUtf8(folders[pick(random)]),
                            keep ? QStringLiteral("photon") : QStringLiteral("phone"))
                       .arg(i)
                       .arg(QString::fromUtf8(extensions[pick(random)]));
        hit.size = static_cast<quint64>(i) * 37;
        hit.kind = SearchHit::Kind::File;
        batches.back().append(hit);
    }
    return batches;
}

struct Timing {
    double add;
    double narrow;
};

// Adds the batches to `model`, then narrows it to "PHOTON"; seconds of each part.
Timing addAndNarrow(RxUISearchModel& model, const std::vector<SearchHits>& batches, int kept) {
    const auto started = Clock::now();
    for (const SearchHits& batch : batches) model.onPathsFound(model.currentRun(), batch);
    const double add = secondsSince(started);
    const auto narrowed = Clock::now();
    model.narrowResults({}, QStringLiteral("PHOTON"));
    const double narrow = secondsSince(narrowed);
    if (model.rowCount() != kept) std::abort();
    return {add, narrow};
}

void BM_SearchModel(benchmark::State& state) {
    std::mt19937 random(31);
    int keptSmall = 0;
    int keptLarge = 0;
    const std::vector<SearchHits> small = makeBatches(smallHits(), random, keptSmall);
    const std::vector<SearchHits> large = makeBatches(largeHits(), random, keptLarge);
    test::FakeCore core;
    test::ScriptedPrompts prompts;
    const ShellContext context{core, prompts, CommandContext{&core, QString()}, {}};

    std::vector<double> smallHit, largeHit, ratio, largeAdd, largeNarrow, popupSmall, popupLarge;
    for (auto _ : state) {
        Timing timing{};
        {
            RxUISearchModel model(core, nullptr);
            timing = addAndNarrow(model, small, keptSmall);
            smallHit.push_back((timing.add + timing.narrow) / smallHits());
        }
        {
            RxUISearchModel model(core, nullptr);
            timing = addAndNarrow(model, large, keptLarge);
            largeHit.push_back((timing.add + timing.narrow) / largeHits());
            largeAdd.push_back(timing.add / largeHits());
            largeNarrow.push_back(timing.narrow / largeHits());
        }
        ratio.push_back(largeHit.back() / smallHit.back());
        for (const auto& [batches, kept, perHit] :
             {std::tuple(&small, keptSmall, &popupSmall), std::tuple(&large, keptLarge, &popupLarge)}) {
            RxUISearch popup(context, nullptr);
            popup.show();
            QApplication::processEvents();
            timing = addAndNarrow(*popup.model(), *batches, kept);
            perHit->push_back((timing.add + timing.narrow) / static_cast<double>(batches->size() * kBatch));
        }
        state.SetIterationTime(largeHit.back() * largeHits());
    }
    constexpr double kMicro = 1e6;
    state.counters["hit_10k_us"] = median(smallHit) * kMicro;
    state.counters["hit_100k_us"] = median(largeHit) * kMicro;
    state.counters["ratio"] = median(ratio);  // goal <= 1.5
    state.counters["add_100k_us"] = median(largeAdd) * kMicro;
    state.counters["narrow_100k_us"] = median(largeNarrow) * kMicro;
    state.counters["popup_hit_10k_us"] = median(popupSmall) * kMicro;
    state.counters["popup_hit_100k_us"] = median(popupLarge) * kMicro;
}

}  // namespace
}  // namespace nimbora

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    const nimbora::test::GuiTestFolders folders("search-model-bench",
                                                nimbora::test::GuiTestFolders::RuntimeFolder::Unset);
    QApplication application(argc, argv);
    benchmark::RegisterBenchmark("SearchModel", nimbora::BM_SearchModel)
        ->UseManualTime()
        ->Iterations(nimbora::benchRounds())
        ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
