// How fast the directory watcher brings changes to its consumer once they have happened, on one
// tree in one run:
//   burst     files created in 100 folders of an empty watched tree, timed from the end of the
//             burst to the last CREATE taken by the consumer;
//   overflow  as many files again, created while the watch thread's reads are held so that the
//             kernel's queue overflows, timed from the release to the last event taken.
// The benchmark drives the ticks itself, one right after the other, so no tick interval is waited
// for. The limit of each is `find <tree> -printf '%T@ %s\n'` over the same tree right after it;
// printed: events per second, the seconds of both and their ratio (goal: 2 or less).
//
// NIMBORA_WATCH_BENCH_FILES sets the number of files of each phase (default 2000; the CI smoke
// run takes 200; 10000 for the figures).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "core/runtime/GlobalShutdownRegistry.h"
#include "core/runtime/Log.h"
#include "core/watch/WinDirWatcher.h"
#include "platform/watch/InotifyLimits.h"
#include "tests/support/core/TempDir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nimbora::DirWatcherSettings;
using nimbora::GlobalShutdownRegistry;
using nimbora::WinDirWatcher;

constexpr int kFolders = 100;

int fileCount() {
    const char* text = std::getenv("NIMBORA_WATCH_BENCH_FILES");
    const long files = text != nullptr ? std::strtol(text, nullptr, 10) : 2000;
    return files >= kFolders ? static_cast<int>(files) : 2000;
}

// Takes the watcher's events on its own thread, as the mirror does, and notes when it took the
// event that reached a target count.
class Consumer {
  public:
    Consumer(WinDirWatcher& watcher, GlobalShutdownRegistry& registry)
        : watcher_(watcher), registry_(registry), thread_([this] { run(); }) {}
    ~Consumer() {
        registry_.shutdownAll();
        thread_.join();
    }

    // Counts from zero again towards `target`.
    void expect(std::size_t target) {
        std::lock_guard lock(mutex_);
        taken_ = 0;
        target_ = target;
    }
    bool reached() {
        std::lock_guard lock(mutex_);
        return taken_ >= target_;
    }
    std::size_t taken() {
        std::lock_guard lock(mutex_);
        return taken_;
    }
    Clock::time_point reachedAt() {
        std::lock_guard lock(mutex_);
        return reachedAt_;
    }

  private:
    void run() {
        while (!registry_.isShuttingDown()) {
            if (!watcher_.nextEvent()) continue;  // the end of a watch
            std::lock_guard lock(mutex_);
            if (++taken_ == target_) reachedAt_ = Clock::now();
        }
    }

    WinDirWatcher& watcher_;
    GlobalShutdownRegistry& registry_;
    std::mutex mutex_;
    std::size_t taken_ = 0;        // guarded by mutex_
    std::size_t target_ = 0;       // guarded by mutex_
    Clock::time_point reachedAt_;  // guarded by mutex_
    std::thread thread_;
};

void writeFiles(const fs::path& root, int files, const std::string& prefix) {
    for (int i = 0; i < files; ++i) {
        const fs::path path = root / ("d" + std::to_string(i % kFolders)) / (prefix + std::to_string(i));
        std::FILE* file = std::fopen(path.c_str(), "w");
        if (file == nullptr) continue;
        std::fputs("x", file);
        std::fclose(file);
    }
}

// Seconds that `find <root> -printf '%T@ %s\n'` takes, its output read and dropped.
double findSeconds(const fs::path& root) {
    const std::string command = "find '" + root.native() + "' -printf '%T@ %s\\n'";
    const auto start = Clock::now();
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return 0;
    char buffer[1 << 16];
    while (std::fread(buffer, 1, sizeof buffer, pipe) > 0) {
    }
    ::pclose(pipe);
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Set when the watcher logged an overflow of the kernel's queue.
std::atomic<bool> overflowed{false};

struct Figure {
    std::size_t events = 0;
    double seconds = 0;
    double findSeconds = 0;
};
Figure burstFigure;
Figure overflowFigure;

// Drives ticks until the consumer has taken `events` events, from `since`.
bool converge(WinDirWatcher& watcher, Consumer& consumer, std::size_t events, Clock::time_point since,
              Figure& figure) {
    const auto limit = Clock::now() + std::chrono::minutes(5);
    while (!consumer.reached()) {
        if (Clock::now() > limit || !watcher.tickNow()) return false;
    }
    figure.events = events;
    figure.seconds = std::chrono::duration<double>(consumer.reachedAt() - since).count();
    return true;
}

void BM_BurstAndOverflow(benchmark::State& state) {
    const int files = fileCount();
    for (auto _ : state) {
        nimbora::test::TempDir dir("nimbora-watch-bench");
        const fs::path root = dir / "tree";
        fs::create_directory(root);
        GlobalShutdownRegistry registry;
        DirWatcherSettings settings;
        settings.tickInterval = std::chrono::hours(1);  // only the ticks driven here
        settings.registry = &registry;
        WinDirWatcher watcher(root, settings);
        Consumer consumer(watcher, registry);
        watcher.start({});
        for (int i = 0; i < 3; ++i) watcher.tickNow();

        // Burst: every folder and file is a CREATE.
        for (int i = 0; i < kFolders; ++i) fs::create_directory(root / ("d" + std::to_string(i)));
        consumer.expect(static_cast<std::size_t>(kFolders + files));
        writeFiles(root, files, "a");
        if (!converge(watcher, consumer, kFolders + files, Clock::now(), burstFigure)) {
            state.SkipWithError("the burst's events did not all arrive");
            return;
        }
        burstFigure.findSeconds = findSeconds(root);

        // Overflow: the new files are CREATEs, their folders MODIFYs.
        consumer.expect(static_cast<std::size_t>(kFolders + files));
        watcher.holdNotificationsForTesting(true);
        writeFiles(root, files, "b");  // a create, a write and a close-write each
        // More writes to the same files until the kernel's queue must have overflowed.
        const std::size_t queued = nimbora::inotify::readLimit(nimbora::inotify::kMaxQueuedEventsFile);
        for (std::size_t events = 3 * static_cast<std::size_t>(files); events <= queued + 1000;
             events += 2 * files) {
            writeFiles(root, files, "b");
        }
        const auto released = Clock::now();
        watcher.holdNotificationsForTesting(false);
        if (!converge(watcher, consumer, kFolders + files, released, overflowFigure)) {
            state.SkipWithError("the events after the overflow did not all arrive");
            return;
        }
        overflowFigure.findSeconds = findSeconds(root);
        state.SetIterationTime(burstFigure.seconds + overflowFigure.seconds);
        watcher.stop();
    }
    state.counters["burst_events_per_s"] = burstFigure.events / burstFigure.seconds;
    state.counters["burst_ratio_to_find"] = burstFigure.seconds / burstFigure.findSeconds;
    state.counters["overflow_events_per_s"] = overflowFigure.events / overflowFigure.seconds;
    state.counters["overflow_ratio_to_find"] = overflowFigure.seconds / overflowFigure.findSeconds;
}

void print(const char* name, const Figure& figure) {
    if (figure.seconds <= 0 || figure.findSeconds <= 0) return;
    std::printf(
        "%-9s %6zu events  %8.1f ms  %9.0f events/s   find %8.1f ms (limit)   ratio %.2f (goal 2 or less)\n",
        name, figure.events, figure.seconds * 1000, figure.events / figure.seconds, figure.findSeconds * 1000,
        figure.seconds / figure.findSeconds);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    std::printf("%d files in %d folders per phase\n", fileCount(), kFolders);
    nimbora::setLogSink([](nimbora::LogLevel, std::string_view line) {
        if (line.find("overflowed") != std::string_view::npos) overflowed = true;
    });
    benchmark::RegisterBenchmark("watch/burst_and_overflow", BM_BurstAndOverflow)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print("burst", burstFigure);
    print("overflow", overflowFigure);
    std::printf("the kernel's queue overflowed: %s\n", overflowed ? "yes" : "no");
    return overflowed ? 0 : 1;
}
