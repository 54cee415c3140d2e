// The folder list's costs with many folders, offscreen, all in one run and in turns:
//   fill        an empty model refilled with N folders (1,000 and 10,000), then each folder the
//               refill added looked up and its four sort keys placed as the folders page places a
//               new row (lower-cased name, size, owner, type), per folder;
//   unchanged   a refill of 10,000 folders with the same map;
//   one change  a refill of 10,000 in which one folder's state changed, its changedKeys and the
//               lookup of that folder;
//   progress    one cloudify progress report through CloudifyProgress::cloudifyEvent (which looks
//               its folder up among the 10,000), taken over 1,000 reports of ten cloudifies.
// Goals: fill per folder at 10,000 at most 1.5 x at 1,000; one change at most 1.5 x unchanged; one
// progress report at most 0.01 x unchanged. Each figure is the median of its rounds; each ratio
// the median of the rounds' own ratios.
//
// The folders page's rows (FolderRows), on a shown page of its own for each build:
//   build       a refill of an empty model with N folders (1,000 and 10,000) through to the page's
//               rows built and laid out (the page updates from the model's layoutChanged, as in
//               the framework), per row;
//   row change  a refill of the 10,000 in which one folder's state changed, through to its row
//               refreshed; limit: a refill of the 10,000 with the same map through the page;
//   scroll      the 10,000 rows scrolled down a page at a time, each step through to the rows
//               shown painted, per page; limit: the same rows painted again without scrolling;
//   memory      the process's resident memory grown by building the 10,000 rows on the shown,
//               empty page (first round).
// Goals: build per row at 10,000 at most 1.5 x at 1,000; one row change at most 1.5 x the unchanged
// refill; a page of scrolling at most 3 x painting the page (what the page with a widget for every
// row took, 1.8 to 3.0 x); the 10,000 rows' memory at most 150 MB (printed beside it).
//
// NIMBORA_FOLDER_LIST_BENCH_ROUNDS sets the rounds (default 5; the figures come from 50);
// NIMBORA_FOLDER_ROWS_BENCH_ROUNDS those of the rows (default 1; the figures come from 1 to 5).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <QApplication>
#include <QFile>
#include <QScrollArea>
#include <QScrollBar>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "gui/main/FolderRowList.h"
#include "gui/main/ReduxUIFoldersWidget.h"
#include "gui/shell/CloudifyEvent.h"
#include "gui/shell/CloudifyProgress.h"
#include "gui/shell/FSModel.h"
#include "gui/shell/NimboraConstants.h"
#include "gui/shell/ShellParts.h"
#include "gui/shell/SortedKeys.h"
#include "tests/gui/support/FakeCore.h"
#include "tests/gui/support/FakeTrayIcon.h"
#include "tests/gui/support/GuiTestFolders.h"
#include "tests/gui/support/ScriptedPrompts.h"

namespace nimbora {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSmall = 1000;
constexpr int kLarge = 10000;
constexpr int kReports = 1000;
constexpr int kCloudifying = 10;
constexpr int kScrolledPages = 40;

int roundsFrom(const char* variable, int fallback) {
    const char* rounds = std::getenv(variable);
    const int value = rounds == nullptr ? fallback : std::atoi(rounds);
    return value > 0 ? value : fallback;
}

int benchRounds() {
    return roundsFrom("NIMBORA_FOLDER_LIST_BENCH_ROUNDS", 5);
}

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

// `count` folders of an account: random uuids, names of a few words, sizes, some owners, the
// three folder types, all mounted. The map is built in uuid order, record by record, as the
// bridge converts the core's folder map.
CoreApi::MountedFileSystems makeFolders(int count, std::mt19937& random) {
    static const char* const words[] = {"Photos", "music",   "Work",   "backup", "Drive", "projects",
                                        "Übung",  "archive", "shared", "2024",   "Taxes", "notes"};
    static const qint32 types[] = {0, 4, 5};
    std::uniform_int_distribution<int> word(0, 11);
    std::uniform_int_distribution<quint64> size(0, quint64{1} << 40);
    std::uniform_int_distribution<int> owner(0, 19);
    std::uniform_int_distribution<int> type(0, 2);
    std::uniform_int_distribution<int> hex(0, 15);
    std::set<std::string> uuids;
    while (static_cast<int>(uuids.size()) < count) {
        std::string uuid;
        for (int i = 0; i < 32; ++i) {
            if (i == 8 || i == 12 || i == 16 || i == 20) uuid += '-';
            uuid += "0123456789abcdef"[hex(random)];
        }
        uuids.insert(uuid);
    }
    CoreApi::MountedFileSystems folders;
    for (const std::string& text : uuids) {
        CoreApi::MountedFS folder;
        folder.uuid = QString::fromStdString(text);
        folder.description =
            QStringLiteral("%1 %2 %3")
                .arg(QString::fromUtf8(words[word(random)]), QString::fromUtf8(words[word(random)]))
                .arg(folders.size());
        folder.mountPoint = QStringLiteral("/home/user/Nimbora/") + folder.description;
        folder.localPath = folder.mountPoint;
        const int ownerNumber = owner(random);
        folder.ownerUUID =
            ownerNumber == 0 ? QString() : QStringLiteral("owner-%1@example.org").arg(ownerNumber);
        folder.originUUID = QStringLiteral("machine-1");
        folder.size = size(random);
        folder.folderType = types[type(random)];
        folder.state = FileSystemState_Mounted;
        folder.wasMounted = true;
        folders.insert(QString::fromStdString(text), folder);
    }
    return folders;
}

// The four key lists of the folders page and what placing one new row reads from the model.
struct RowKeys {
    SortedKeys<QString> names;
    SortedKeys<double> sizes;
    SortedKeys<QString> owners;
    SortedKeys<int> types;

    // The row's place in name order, or -1 for a folder the page shows no row for.
    int place(const FSModel& model, const QString& uuid) {
        const QModelIndex index = model.indexOfUuid(uuid);
        if (!index.isValid()) return -1;
        const auto state = qvariant_cast<CoreApi::FileSystemState>(model.data(index, FSModel::StateRole));
        if (state == FileSystemState_Removed || state == FileSystemState_CloudifyingForShareLink) return -1;
        const int place = names.insert(model.data(index, FSModel::NameRole).toString().toLower());
        sizes.insert(static_cast<double>(model.data(index, FSModel::SizeRole).toULongLong()));
        owners.insert(model.data(index, FSModel::OwnerRole).toString());
        types.insert(model.data(index, FSModel::TypeRole).toInt());
        return place;
    }
};

// One fill of a new model with `folders`: seconds per folder, of the refill alone and of the
// whole (the refill and the placing of every row).
struct Fill {
    double refill;
    double whole;
};
Fill fillPerFolder(const CoreApi::MountedFileSystems& folders) {
    FSModel model;
    RowKeys keys;
    const auto started = Clock::now();
    model.setMountedFileSystems(folders);
    const double refill = secondsSince(started);
    int placed = 0;
    for (const QString& uuid : model.changedKeys()) placed += keys.place(model, uuid) >= 0 ? 1 : 0;
    const double whole = secondsSince(started);
    if (placed != folders.size()) std::abort();
    const auto count = static_cast<double>(folders.size());
    return {refill / count, whole / count};
}

void BM_FolderList(benchmark::State& state) {
    std::mt19937 random(10);
    const CoreApi::MountedFileSystems small = makeFolders(kSmall, random);
    CoreApi::MountedFileSystems large = makeFolders(kLarge, random);
    const QStringList largeKeys = large.keys();
    std::uniform_int_distribution<int> anyFolder(0, kLarge - 1);

    // The reports: ten folders being cloudified, their reports interleaved.
    QStringList cloudifying;
    for (int i = 0; i < kCloudifying; ++i) {
        cloudifying.append(largeKeys[anyFolder(random)]);
        large[cloudifying.last()].state = FileSystemState_CloudifyingZededuvi;
    }
    std::vector<std::unique_ptr<CloudifyEvent>> reports;
    for (int i = 0; i < kReports; ++i) {
        const CoreApi::MountedFS folder = large.value(cloudifying[i % kCloudifying]);
        CoreApi::CoreStateCallBackArguments arguments;
        arguments.insert(QString::fromLatin1(NimboraConstants::kProgressUuid), folder.uuid);
        arguments.insert(QString::fromLatin1(NimboraConstants::kProgressStartPath), folder.mountPoint);
        arguments.insert(QString::fromLatin1(NimboraConstants::kProgressSentBytes), QString::number(i));
        arguments.insert(QString::fromLatin1(NimboraConstants::kProgressTotalBytes),
                         QString::number(kReports));
        reports.push_back(std::make_unique<CloudifyEvent>(CloudifyEvent::Progress, arguments));
    }

    FSModel model;
    model.setMountedFileSystems(large);
    test::FakeCore core;
    test::FakeTrayIcon trayIcon;
    CloudifyProgress progress(CommandContext{&core, QString()}, model, trayIcon);
    int infos = 0;
    QObject::connect(&progress, &CloudifyProgress::cloudifyProgressInfo, [&infos] { ++infos; });

    std::vector<double> fillSmall, fillLarge, refillSmall, refillLarge, unchanged, oneChange, report;
    for (auto _ : state) {
        const Fill smallFill = fillPerFolder(small);
        const Fill largeFill = fillPerFolder(large);
        fillSmall.push_back(smallFill.whole);
        fillLarge.push_back(largeFill.whole);
        refillSmall.push_back(smallFill.refill);
        refillLarge.push_back(largeFill.refill);

        // Each refill timed below follows a refill with the same map, as a refill in use does.
        model.setMountedFileSystems(large);
        auto started = Clock::now();
        model.setMountedFileSystems(large);
        unchanged.push_back(secondsSince(started));
        if (!model.changedKeys().isEmpty()) std::abort();

        CoreApi::MountedFileSystems changed = large;
        const QString uuid = largeKeys[anyFolder(random)];
        changed[uuid].state = FileSystemState_Removing;
        started = Clock::now();
        model.setMountedFileSystems(changed);
        for (const QString& key : model.changedKeys()) benchmark::DoNotOptimize(model.indexOfUuid(key));
        oneChange.push_back(secondsSince(started));
        if (model.changedKeys() != QStringList{uuid}) std::abort();
        model.setMountedFileSystems(large);

        started = Clock::now();
        for (const auto& event : reports) progress.cloudifyEvent(*event);
        report.push_back(secondsSince(started) / kReports);
        state.SetIterationTime(fillLarge.back() * kLarge);
    }
    // Each ratio is taken within a round, whose measures ran one after the other under the same
    // load, and the median of the rounds' ratios is given.
    const auto ratios = [](const std::vector<double>& measured, const std::vector<double>& limit) {
        std::vector<double> ratio;
        for (std::size_t i = 0; i < measured.size(); ++i) ratio.push_back(measured[i] / limit[i]);
        return median(ratio);
    };
    constexpr double kMicro = 1e6;
    state.counters["fill_1k_us_per_folder"] = median(fillSmall) * kMicro;
    state.counters["fill_10k_us_per_folder"] = median(fillLarge) * kMicro;
    state.counters["fill_ratio"] = ratios(fillLarge, fillSmall);  // goal <= 1.5
    state.counters["refill_1k_us_per_folder"] = median(refillSmall) * kMicro;
    state.counters["refill_10k_us_per_folder"] = median(refillLarge) * kMicro;
    state.counters["unchanged_refill_us"] = median(unchanged) * kMicro;
    state.counters["one_change_us"] = median(oneChange) * kMicro;
    state.counters["change_ratio"] = ratios(oneChange, unchanged);  // goal <= 1.5
    state.counters["progress_report_us"] = median(report) * kMicro;
    state.counters["report_ratio"] = ratios(report, unchanged);  // goal <= 0.01
    state.counters["progress_infos"] = infos;
}

// The resident memory of this process in bytes (/proc/self/statm), 0 when it cannot be read.
double residentBytes() {
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly)) return 0;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() < 2 ? 0 : fields.at(1).toDouble() * static_cast<double>(sysconf(_SC_PAGESIZE));
}

// Runs the events the rows posted (their showing, layout, painting and deferred deletions), and
// those that these posted in turn.
void settle() {
    for (int round = 0; round < 3; ++round) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QApplication::processEvents();
    }
}

// The folders page over a fake core, shown, with a model of its own that drives it as the
// framework connects them.
struct RowsPage {
    explicit RowsPage(const ShellContext& context) : page(context) {
        page.setModel(&model);
        QObject::connect(&model, &QAbstractItemModel::layoutChanged, &page, &ReduxUIFoldersWidget::update);
        page.resize(839, 420);
        page.show();
        settle();
    }

    FSModel model;
    ReduxUIFoldersWidget page;
};

// Seconds to build the rows of `folders` on a new page (kept in `page`); `emptyResident`, when
// given, receives the resident memory with the new page shown and still empty.
double buildRows(const ShellContext& context, const CoreApi::MountedFileSystems& folders,
                 std::unique_ptr<RowsPage>& page, double* emptyResident = nullptr) {
    page = std::make_unique<RowsPage>(context);
    if (emptyResident != nullptr) *emptyResident = residentBytes();
    const auto started = Clock::now();
    page->model.setMountedFileSystems(folders);
    settle();
    const double seconds = secondsSince(started);
    if (page->page.rows().rowCount() != folders.size()) std::abort();
    return seconds;
}

void BM_FolderRows(benchmark::State& state) {
    std::mt19937 random(20);
    const CoreApi::MountedFileSystems small = makeFolders(kSmall, random);
    const CoreApi::MountedFileSystems large = makeFolders(kLarge, random);
    const QStringList largeKeys = large.keys();
    std::uniform_int_distribution<int> anyFolder(0, kLarge - 1);

    test::FakeCore core;
    core.useSampleAccount();
    test::ScriptedPrompts prompts;
    const ShellContext context{core, prompts, CommandContext{&core, QString()}, {}};

    std::vector<double> buildSmall, buildLarge, unchanged, change, scroll, paint;
    double memory = -1;
    for (auto _ : state) {
        std::unique_ptr<RowsPage> page;
        buildSmall.push_back(buildRows(context, small, page) / kSmall);
        page.reset();
        settle();

        double before = 0;
        const double large10k = buildRows(context, large, page, &before);
        buildLarge.push_back(large10k / kLarge);
        if (memory < 0) memory = residentBytes() - before;

        // Each refill timed follows a refill with the same map, as a refill in use does.
        page->model.setMountedFileSystems(large);
        settle();
        auto started = Clock::now();
        page->model.setMountedFileSystems(large);
        settle();
        unchanged.push_back(secondsSince(started));
        CoreApi::MountedFileSystems changed = large;
        changed[largeKeys[anyFolder(random)]].state = FileSystemState_NotMounted;
        started = Clock::now();
        page->model.setMountedFileSystems(changed);
        settle();
        change.push_back(secondsSince(started));

        // A page down at a time from the top, each step painted; then the same number of paints of
        // the page where it stands.
        auto* const area = page->page.findChild<QScrollArea*>(QStringLiteral("scrollArea"));
        QScrollBar* const bar = area->verticalScrollBar();
        bar->setValue(0);
        settle();
        started = Clock::now();
        for (int step = 1; step <= kScrolledPages; ++step) {
            bar->setValue(step * bar->pageStep());
            settle();
        }
        scroll.push_back(secondsSince(started) / kScrolledPages);
        if (bar->value() != kScrolledPages * bar->pageStep()) std::abort();
        started = Clock::now();
        for (int step = 1; step <= kScrolledPages; ++step) {
            area->viewport()->update();
            settle();
        }
        paint.push_back(secondsSince(started) / kScrolledPages);
        page.reset();
        settle();
        state.SetIterationTime(large10k);
    }
    const auto ratios = [](const std::vector<double>& measured, const std::vector<double>& limit) {
        std::vector<double> ratio;
        for (std::size_t i = 0; i < measured.size(); ++i) ratio.push_back(measured[i] / limit[i]);
        return median(ratio);
    };
    constexpr double kMicro = 1e6;
    state.counters["build_1k_us_per_row"] = median(buildSmall) * kMicro;
    state.counters["build_10k_us_per_row"] = median(buildLarge) * kMicro;
    state.counters["build_ratio"] = ratios(buildLarge, buildSmall);  // goal <= 1.5
    state.counters["unchanged_refill_ms"] = median(unchanged) * 1e3;
    state.counters["row_change_ms"] = median(change) * 1e3;
    state.counters["change_ratio"] = ratios(change, unchanged);  // goal <= 1.5
    state.counters["scroll_page_ms"] = median(scroll) * 1e3;
    state.counters["paint_page_ms"] = median(paint) * 1e3;
    state.counters["scroll_ratio"] = ratios(scroll, paint);  // goal <= 3
    state.counters["rows_10k_MiB"] = memory / (1024.0 * 1024.0);
    state.counters["row_KiB"] = memory / 1024.0 / kLarge;
    state.counters["rows_10k_MB"] = memory / 1e6;
    state.counters["rows_10k_MB_limit"] = 150;
}

}  // namespace
}  // namespace nimbora

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // The resume list and the log go to a temporary home, not the user's.
    const nimbora::test::GuiTestFolders folders("folder-list-bench",
                                                nimbora::test::GuiTestFolders::RuntimeFolder::Unset);
    QApplication application(argc, argv);
    benchmark::RegisterBenchmark("FolderList", nimbora::BM_FolderList)
        ->UseManualTime()
        ->Iterations(nimbora::benchRounds())
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("FolderRows", nimbora::BM_FolderRows)
        ->UseManualTime()
        ->Iterations(nimbora::roundsFrom("NIMBORA_FOLDER_ROWS_BENCH_ROUNDS", 1))
        ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
