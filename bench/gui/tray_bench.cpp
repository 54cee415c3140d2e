// The program's start to its visible tray icon, beside the core's start alone, against one local
// service and one demo account (registered, signed in and its caches filled by a first run that is
// not timed), every run a fresh process of this program, offscreen:
//   core start      CoreInterface::initialize in a bare application (this program run again with
//                   --core-start), from the process's start to the core started (the stop that
//                   follows is not timed);
//   tray start      runNimbora with the program's own parts (this program run again with
//                   --tray-start; only the tray icon is wrapped, to note when it is first shown,
//                   and message boxes are logged instead of shown), from the process's start to
//                   the icon shown. It then signs in; once it has, SIGTERM ends it.
// The two take turns. Goal: the tray start at most 1.5 x the core start (medians of the runs).
//
// NIMBORA_TRAY_BENCH_RUNS sets the runs of each (default 1, the smoke run; the figures come from
// 10).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>

#include <QCoreApplication>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/facade/host/DemoAccount.h"
#include "gui/bridge/CoreInterface.h"
#include "gui/shell/DemoLoginWindow.h"
#include "gui/shell/RunNimbora.h"
#include "gui/shell/TrayIcon.h"
#include "gui/shell/UserPrompts.h"
#include "tests/gui/support/GuiTestFolders.h"
#include "tests/support/core/ChildProcess.h"
#include "tests/support/core/ScopedEnvironment.h"
#include "tests/support/service/LocalService.h"

namespace nimbora {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kLineLimit = 300s;
constexpr char kVisibleLine[] = "tray visible";
constexpr char kLoginLine[] = "signed in ";
constexpr char kStartedLine[] = "core started";

std::string selfPath;

int benchRuns() {
    const char* runs = std::getenv("NIMBORA_TRAY_BENCH_RUNS");
    const int value = runs == nullptr ? 1 : std::atoi(runs);
    return value > 0 ? value : 1;
}

void writeLine(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// --- the child processes ---

// The platform's tray icon, available whatever the platform says (offscreen has none), writing
// kVisibleLine the first time it is shown.
class NotingTrayIcon : public TrayIcon {
  public:
    NotingTrayIcon() {
        connect(&icon_, &TrayIcon::activated, this, &TrayIcon::activated);
        connect(&icon_, &TrayIcon::messageClicked, this, &TrayIcon::messageClicked);
    }
    bool isSystemTrayAvailable() const override { return true; }
    bool supportsMessages() const override { return icon_.supportsMessages(); }
    void showMessage(const QString& title, const QString& text, QSystemTrayIcon::MessageIcon icon,
                     int msecs) override {
        icon_.showMessage(title, text, icon, msecs);
    }
    void setIcon(const QString& picture) override { icon_.setIcon(picture); }
    void setToolTip(const QString& toolTip) override { icon_.setToolTip(toolTip); }
    QString toolTip() const override { return icon_.toolTip(); }
    void setContextMenu(QMenu* menu) override { icon_.setContextMenu(menu); }
    void show() override {
        icon_.show();
        if (!shown_) writeLine(kVisibleLine);
        shown_ = true;
    }
    void hide() override { icon_.hide(); }
    bool isVisible() const override { return shown_ && icon_.isVisible(); }

  private:
    SystemTrayIcon icon_;
    bool shown_ = false;
};

// Message boxes and choosers answered at once (escape button, nothing chosen), each logged.
class LoggedPrompts : public UserPrompts {
  public:
    QMessageBox::StandardButton ask(const MessageRequest& request) override {
        std::cerr << "tray_bench: message box \"" << request.title.toStdString()
                  << "\": " << request.text.toStdString() << std::endl;
        return QMessageBox::NoButton;
    }
    QStringList choosePaths(const FileRequest&) override { return {}; }
};

int runTrayStart(int argc, char** argv) {
    ShellParts parts;
    parts.core = [] {
        return std::shared_ptr<CoreApi>(std::shared_ptr<CoreApi>(), CoreInterface::instance());
    };
    parts.prompts = [] { return std::make_unique<LoggedPrompts>(); };
    parts.trayIcon = [] { return std::make_unique<NotingTrayIcon>(); };
    parts.loginWindow = [](const ShellContext&) {
        auto window = std::make_unique<DemoLoginWindow>(bridgeDemoAccountCalls(), demoAccountPath());
        QObject::connect(window.get(), &LoginWindow::loginStatus,
                         [](bool loggedIn) { writeLine(kLoginLine + std::to_string(loggedIn ? 1 : 0)); });
        return window;
    };
    return runNimbora(argc, argv, parts);
}

int runCoreStart(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    CoreInterface& core = *CoreInterface::instance();
    if (!core.initialize()) return 1;
    writeLine(kStartedLine);
    core.shutdown(true);
    return 0;
}

// --- the benchmark ---

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The next line of `process`; throws unless it starts with `prefix`.
std::string expectLine(test::ChildProcess& process, const std::string& prefix) {
    const std::optional<std::string> line = process.readLine(kLineLimit);
    if (!line || line->rfind(prefix, 0) != 0) {
        throw std::runtime_error("expected a line \"" + prefix + "\", got " +
                                 (line ? "\"" + *line + "\"" : "none"));
    }
    return *line;
}

void waitForEnd(test::ChildProcess& process, const char* what) {
    const std::optional<int> status = process.wait(kLineLimit);
    if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
        throw std::runtime_error(std::string(what) + " did not end well");
    }
}

// One tray start: seconds from its start to the visible icon. It signs in before it is ended.
double trayRun() {
    const auto started = Clock::now();
    test::ChildProcess tray({selfPath, "--tray-start"}, test::ChildProcess::Stop::kTerminate);
    expectLine(tray, kVisibleLine);
    const double seconds = secondsSince(started);
    if (expectLine(tray, kLoginLine) != std::string(kLoginLine) + "1") {
        throw std::runtime_error("the tray start did not sign in");
    }
    ::kill(tray.pid(), SIGTERM);
    waitForEnd(tray, "the tray start");
    return seconds;
}

double coreRun() {
    const auto started = Clock::now();
    test::ChildProcess core({selfPath, "--core-start"});
    expectLine(core, kStartedLine);
    const double seconds = secondsSince(started);
    waitForEnd(core, "the core start");
    return seconds;
}

double median(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

// Each round a core start, then a tray start; the ratio is taken within each round, under the
// same load, and the median of the rounds' ratios is given.
void BM_TrayStart(benchmark::State& state) {
    std::vector<double> core, tray, ratio;
    for (auto _ : state) {
        core.push_back(coreRun());
        tray.push_back(trayRun());
        ratio.push_back(tray.back() / core.back());
        state.SetIterationTime(tray.back());
    }
    state.counters["core_start_s"] = median(core);
    state.counters["start_to_visible_s"] = median(tray);
    state.counters["ratio"] = median(ratio);  // goal <= 1.5
}

}  // namespace
}  // namespace nimbora

int main(int argc, char** argv) {
    using namespace nimbora;
    if (argc > 1 && std::string(argv[1]) == "--tray-start") return runTrayStart(1, argv);
    if (argc > 1 && std::string(argv[1]) == "--core-start") return runCoreStart(1, argv);
    selfPath = std::filesystem::canonical("/proc/self/exe").string();

    // Every child finds the home, settings, caches, command channel and service of this run.
    const test::GuiTestFolders folders("tray-bench", test::GuiTestFolders::RuntimeFolder::Private);
    const test::LocalService service;
    std::map<std::string, std::string> variables = service.clientEnvironment();
    variables["QT_QPA_PLATFORM"] = "offscreen";
    const test::ScopedEnvironment environment(variables);
    try {
        trayRun();  // registers the demo account, signs in and fills the caches once
    } catch (const std::exception& error) {
        std::cerr << "tray_bench: the first run failed: " << error.what() << std::endl;
        return 1;
    }

    const int runs = benchRuns();
    benchmark::RegisterBenchmark("TrayStartToVisible", BM_TrayStart)
        ->UseManualTime()
        ->Iterations(runs)
        ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
