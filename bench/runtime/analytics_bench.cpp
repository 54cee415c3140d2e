// Recording into the usage counters: Analytics::addToCounter of a key that is present, from 1 and
// from 8 threads on the same key, as the block commands record. Beside it, measured in turns in
// the same run on each thread, the limit: the same update (find the key, parse its text, add,
// format the sum into the stored text) on a bare std::unordered_map of the thread's own, without
// a lock. Allocations are counted on the recording thread (AllocationCount.h).
// Goals: one thread within 2x of the limit, and no allocation per record.
#include <benchmark/benchmark.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/runtime/Analytics.h"
#include "tests/support/allocations/AllocationCount.h"

namespace {

using nimbora::Analytics;

constexpr std::string_view kKey = "BlocksReadFromMemoryCount";
// A 19-digit start, so that the stored text lies outside the string's inline buffer.
constexpr std::int64_t kStart = 1'000'000'000'000'000'000;
constexpr int kBatch = 1000;

// The limit's table: the same hash and key comparison as the counters', no lock.
using BareCounters = std::unordered_map<std::string, std::string, nimbora::CounterKeyHash, std::equal_to<>>;

void bareAdd(BareCounters& counters, std::string_view key, std::int64_t amount) {
    std::string& text = counters.find(key)->second;
    std::int64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc() || stop != end) value = 0;
    std::array<char, 24> digits{};
    const auto written = std::to_chars(digits.data(), digits.data() + digits.size(),
                                       static_cast<std::int64_t>(static_cast<std::uint64_t>(value) + amount));
    text.assign(digits.data(), written.ptr);
}

double seconds(std::chrono::steady_clock::duration duration) {
    return std::chrono::duration<double>(duration).count();
}

void BM_RecordExistingKey(benchmark::State& state) {
    Analytics& analytics = *nimbora::SafeSingleton<Analytics>::instance();
    static std::once_flag keyAdded;
    std::call_once(keyAdded, [&analytics] { analytics.setValue(kKey, kStart); });
    BareCounters bare;
    bare.emplace(std::string(kKey), std::to_string(kStart));

    double recordSeconds = 0;
    double limitSeconds = 0;
    std::uint64_t allocations = 0;
    for (auto _ : state) {
        const std::uint64_t allocationsBefore = nimbora::test::threadAllocationCount();
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < kBatch; ++i) analytics.addToCounter(kKey, 1);
        const auto t1 = std::chrono::steady_clock::now();
        allocations += nimbora::test::threadAllocationCount() - allocationsBefore;
        for (int i = 0; i < kBatch; ++i) {
            bareAdd(bare, kKey, 1);
            benchmark::ClobberMemory();
        }
        const auto t2 = std::chrono::steady_clock::now();
        recordSeconds += seconds(t1 - t0);
        limitSeconds += seconds(t2 - t1);
    }
    const double records = static_cast<double>(state.iterations()) * kBatch;
    using benchmark::Counter;
    state.counters["record_ns"] = Counter(recordSeconds * 1e9 / records, Counter::kAvgThreads);
    state.counters["limit_ns"] = Counter(limitSeconds * 1e9 / records, Counter::kAvgThreads);
    state.counters["ratio"] = Counter(recordSeconds / limitSeconds, Counter::kAvgThreads);
    state.counters["allocs/record"] =
        Counter(static_cast<double>(allocations) / records, Counter::kAvgThreads);
}

BENCHMARK(BM_RecordExistingKey)->Threads(1)->Threads(8)->UseRealTime();

// Prints the usual table, then the figures against the goals.
class SummaryReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration) runs_.push_back(run);
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\naddToCounter of a present key (per record, on each thread):\n");
        std::printf("  threads  record ns  limit ns  ratio  allocations\n");
        for (const Run& run : runs_) {
            std::printf("  %7lld  %9.1f  %8.1f  %5.2f  %11.3f\n", static_cast<long long>(run.threads),
                        run.counters.at("record_ns").value, run.counters.at("limit_ns").value,
                        run.counters.at("ratio").value, run.counters.at("allocs/record").value);
        }
        std::printf("  goals: ratio 2 or less with 1 thread; 0 allocations\n");
        std::fflush(stdout);
    }

  private:
    std::vector<Run> runs_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
