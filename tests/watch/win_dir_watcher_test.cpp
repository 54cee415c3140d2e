#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/runtime/CoreThreadGroups.h"
#include "core/watch/WinDirWatcher.h"
#include "platform/watch/InotifyLimits.h"
#include "tests/support/core/TempDir.h"
#include "tests/watch/WatchTestSupport.h"

namespace nimbora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Events = std::vector<std::string>;
using test::sorted;

constexpr auto kTick = 50ms;

// A temporary tree watched with a short tick, its events taken by a consumer thread and described
// relative to the temporary folder ("CREATE root/a.txt").
struct WatchedTree {
    test::TempDir dir;
    fs::path root = dir / "root";
    GlobalShutdownRegistry registry;
    std::unique_ptr<WinDirWatcher> watcher;
    std::unique_ptr<test::EventCollector> events;

    explicit WatchedTree(DirWatcherSettings settings = {}) {
        fs::create_directories(root);
        if (settings.tickInterval == DirWatcherSettings{}.tickInterval) settings.tickInterval = kTick;
        settings.registry = &registry;
        watcher = std::make_unique<WinDirWatcher>(root, settings);
        events = std::make_unique<test::EventCollector>(*watcher, registry, dir.path());
    }

    // Starts the watch and lets its first processing pass, a full rescan that reports every entry of
    // the first start as CREATE; returns those events. Later calls see only what follows.
    Events start() {
        watcher->start({});
        settle();
        return takeSinceMark();
    }
    // Enough ticks for what was read to be processed, and for a full rescan that asks for.
    void settle() {
        for (int i = 0; i < 4; ++i) EXPECT_TRUE(watcher->tickNow());
    }
    // Runs `change` with notifications held, so that it reaches the watcher as one burst.
    void burst(const std::function<void()>& change) {
        watcher->holdNotificationsForTesting(true);
        change();
        watcher->holdNotificationsForTesting(false);
    }
    // Lets the watcher settle, waits for `count` events, lets it settle again (a processing may ask
    // for a full rescan), stops it and returns, sorted, every event since the last take up to the
    // end of the watch.
    Events stopAfter(std::size_t count) {
        settle();
        events->waitForCount(mark + count);
        settle();
        watcher->stop();
        events->waitFor([this](const Events& record) {
            return std::find(record.begin() + static_cast<std::ptrdiff_t>(std::min(mark, record.size())),
                             record.end(), "END") != record.end();
        });
        Events taken = takeSinceMark(true);
        EXPECT_FALSE(taken.empty() || taken.back() != "END") << "the watch did not end";
        if (!taken.empty() && taken.back() == "END") taken.pop_back();
        return sorted(std::move(taken));
    }
    // The events since the last take, up to and including the first END. Without an END to wait
    // for, a marker event makes sure the consumer has taken everything queued so far.
    Events takeSinceMark(bool ended = false) {
        Events record = events->record();
        if (!ended) {
            const std::string marker = "RELOCATE /sync-" + std::to_string(++syncs);
            watcher->ignorePath(marker.substr(std::string("RELOCATE ").size()));
            record = events->waitFor(
                [&](const Events& r) { return std::find(r.begin(), r.end(), marker) != r.end(); });
        }
        Events taken;
        while (mark < record.size()) {
            const std::string& event = record[mark++];
            if (event.starts_with("RELOCATE /sync-")) continue;
            taken.push_back(event);
            if (event == "END") break;
        }
        return taken;
    }

    std::size_t mark = 0;  // the events before it were taken
    int syncs = 0;
};

void setModificationTime(const fs::path& path, std::int64_t seconds, long nanoseconds) {
    const timespec times[2] = {{0, UTIME_OMIT}, {seconds, nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(WinDirWatcher, EachChangeGivesExactlyItsEvents) {
    using Step = std::function<void(const fs::path& root)>;
    struct Case {
        const char* what;
        Step setUp;
        Step change;
        Events expected;
    };
    const std::int64_t second = 1700000000;
    const Case cases[] = {
        {"create",
         [](const fs::path&) {},
         [](const fs::path& r) { test::writeFile(r / "new.txt", "n"); },
         {"CREATE root/new.txt"}},
        {"append",
         [](const fs::path& r) { test::writeFile(r / "log.txt", "a"); },
         [](const fs::path& r) { std::ofstream(r / "log.txt", std::ios::app) << "b"; },
         {"MODIFY root/log.txt"}},
        {"delete",
         [](const fs::path& r) { test::writeFile(r / "gone.txt", "g"); },
         [](const fs::path& r) { fs::remove(r / "gone.txt"); },
         {"DELETE root/gone.txt"}},
        {"rename in a folder",
         [](const fs::path& r) { test::writeFile(r / "d/a.txt", "a"); },
         [](const fs::path& r) { fs::rename(r / "d/a.txt", r / "d/b.txt"); },
         {"CREATE root/d/b.txt", "DELETE root/d/a.txt"}},
        {"move between folders",
         [](const fs::path& r) {
             test::writeFile(r / "a/x.txt", "x");
             fs::create_directory(r / "b");
         },
         [](const fs::path& r) { fs::rename(r / "a/x.txt", r / "b/x.txt"); },
         {"CREATE root/b/x.txt", "DELETE root/a/x.txt"}},
        {"mkdir with files written at once",
         [](const fs::path&) {},
         [](const fs::path& r) {
             test::writeFile(r / "n/1.txt", "1");
             test::writeFile(r / "n/2.txt", "2");
         },
         {"CREATE root/n", "CREATE root/n/1.txt", "CREATE root/n/2.txt"}},
        {"removal of a tree",
         [](const fs::path& r) {
             test::writeFile(r / "t/u/f.txt", "f");
             test::writeFile(r / "t/g.txt", "g");
         },
         [](const fs::path& r) { fs::remove_all(r / "t"); },
         {"DELETE root/t"}},
        {"case-only rename",
         [](const fs::path& r) { test::writeFile(r / "Notes.txt", "n"); },
         [](const fs::path& r) { fs::rename(r / "Notes.txt", r / "NOTES.txt"); },
         {"CREATE root/NOTES.txt", "DELETE root/Notes.txt"}},
        {"\"a\" and \"A\" side by side",
         [](const fs::path&) {},
         [](const fs::path& r) {
             test::writeFile(r / "a", "lower");
             test::writeFile(r / "A", "upper");
         },
         {"CREATE root/A", "CREATE root/a"}},
        {"rewrite with a new size, same modification time to the nanosecond",
         [=](const fs::path& r) {
             test::writeFile(r / "s.txt", "12345");
             setModificationTime(r / "s.txt", second, 500);
         },
         [=](const fs::path& r) {
             test::writeFile(r / "s.txt", "123");
             setModificationTime(r / "s.txt", second, 500);
         },
         {"MODIFY root/s.txt"}},
        {"same-size rewrite within the same second",
         [=](const fs::path& r) {
             test::writeFile(r / "s.txt", "aaaa");
             setModificationTime(r / "s.txt", second, 100);
         },
         [=](const fs::path& r) {
             test::writeFile(r / "s.txt", "bbbb");
             setModificationTime(r / "s.txt", second, 200);
         },
         {"MODIFY root/s.txt"}},
        {"links to \"/\" and to an ancestor, in a new folder",
         [](const fs::path&) {},
         [](const fs::path& r) {
             fs::create_directory(r / "n");
             fs::create_directory_symlink("/", r / "n/slash");
             fs::create_directory_symlink("..", r / "n/up");
         },
         {"CREATE root/n", "CREATE root/n/slash", "CREATE root/n/up"}},
        {"ignored names",
         [](const fs::path&) {},
         [](const fs::path& r) {
             test::writeFile(r / ".DS_Store", "d");
             test::writeFile(r / "movie.nimboratemp", "t");
         },
         {}},
        {"names that are not UTF-8 or hold a backslash",
         [](const fs::path&) {},
         [](const fs::path& r) {
             test::writeFile(r / "\xff\xfe.bin", "b");
             test::writeFile(r / "back\\slash", "s");
         },
         {"CREATE root/back\\slash", "CREATE root/\xff\xfe.bin"}},
        {"a folder replaced by a file",
         [](const fs::path& r) { fs::create_directory(r / "d"); },
         [](const fs::path& r) {
             fs::remove(r / "d");
             test::writeFile(r / "d", "file");
         },
         {"CREATE root/d", "DELETE root/d"}},
        {"a folder replaced by a file before its watch",
         [](const fs::path&) {},
         [](const fs::path& r) {
             fs::create_directory(r / "d");
             fs::remove(r / "d");
             test::writeFile(r / "d", "file");
         },
         {"CREATE root/d"}},
    };
    for (const Case& c : cases) {
        WatchedTree tree;
        c.setUp(tree.root);
        tree.start();  // reports the set-up
        tree.burst([&] { c.change(tree.root); });
        EXPECT_EQ(tree.stopAfter(c.expected.size()), sorted(c.expected)) << c.what;
    }
}

// Only the ticks that a test drives: a periodic full rescan in the middle of a long burst (under
// sanitizers, on a loaded machine) would report the burst's intermediate states.
DirWatcherSettings drivenTicks() {
    DirWatcherSettings settings;
    settings.tickInterval = std::chrono::hours(1);
    return settings;
}

// A burst that makes a new folder: one full rescan, and each file is reported once.
TEST(WinDirWatcher, FiveHundredFilesAtOnceAreOneFullRescan) {
    WatchedTree tree(drivenTicks());
    tree.start();
    const std::uint64_t rescansBefore = tree.watcher->fullRescanCount();
    Events expected{"CREATE root/burst"};
    tree.burst([&] {
        for (int i = 0; i < 500; ++i) {
            const std::string name = "burst/" + std::to_string(i) + ".txt";
            test::writeFile(tree.root / name, "b");
            expected.push_back("CREATE root/" + name);
        }
    });
    EXPECT_EQ(tree.stopAfter(expected.size()), sorted(expected));
    EXPECT_EQ(tree.watcher->fullRescanCount(), rescansBefore + 1);
}

// Reads held until the kernel's queue overflows: the full rescan that follows reports exactly the
// differences between the tree before and a fresh listing after.
TEST(WinDirWatcher, OverflowConvergesOnTheRealDifferences) {
    const std::size_t queued = inotify::readLimit(inotify::kMaxQueuedEventsFile);
    if (queued == 0) GTEST_SKIP() << "cannot read " << inotify::kMaxQueuedEventsFile;
    test::CapturedLog log;
    WatchedTree tree(drivenTicks());
    test::writeFile(tree.root / "edit.txt", "e");
    test::writeFile(tree.root / "old/x.txt", "x");
    test::writeFile(tree.root / "keep/k.txt", "k");
    tree.start();
    const test::TreeListing before = test::listTree(tree.root);

    tree.burst([&] {
        // A create, a write and a close-write each: half as many files as the queue holds events.
        for (std::size_t i = 0; i < queued / 2 + 1000; ++i) {
            test::writeFile(tree.root / "keep" / ("f" + std::to_string(i)), "f");
        }
        fs::remove_all(tree.root / "old");
        std::ofstream(tree.root / "edit.txt", std::ios::app) << "more";
        test::writeFile(tree.root / "new/deep/file.txt", "n");
    });
    const Events expected = test::expectedEvents(before, test::listTree(tree.root), "root/");
    const Events taken = tree.stopAfter(expected.size());
    Events missing, extra;
    std::set_difference(expected.begin(), expected.end(), taken.begin(), taken.end(),
                        std::back_inserter(missing));
    std::set_difference(taken.begin(), taken.end(), expected.begin(), expected.end(),
                        std::back_inserter(extra));
    EXPECT_EQ(missing, Events{});
    EXPECT_EQ(extra, Events{});
    EXPECT_EQ(taken.size(), expected.size()) << "an event twice";
    EXPECT_EQ(log.linesWith({"overflowed", tree.root.native()}).size(), 1u);
}

// A tree deeper than a chain of `levels` folders named `name`, made and removed through descriptors
// (the whole path is longer than the system takes in one call).
class DeepChain {
  public:
    DeepChain(const fs::path& base, int levels, const std::string& name) : base_(base), name_(name) {
        int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY);
        for (int i = 0; i < levels; ++i) {
            EXPECT_EQ(::mkdirat(fd, name.c_str(), 0755), 0);
            const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
            ::close(fd);
            fd = next;
            path_ /= name;
        }
        deepest_ = fd;
    }
    ~DeepChain() {
        ::close(deepest_);
        const int fd = ::open(base_.c_str(), O_RDONLY | O_DIRECTORY);
        removeAt(fd, name_);
        ::close(fd);
    }
    // The chain's path below `base`.
    const fs::path& path() const { return path_; }
    void writeInDeepest(const char* name) {
        const int fd = ::openat(deepest_, name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        EXPECT_EQ(::write(fd, "d", 1), 1);
        ::close(fd);
    }

  private:
    static void removeAt(int parent, const std::string& name) {
        const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        if (fd < 0) {
            ::unlinkat(parent, name.c_str(), 0);
            return;
        }
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator("/proc/self/fd/" + std::to_string(fd))) {
            names.push_back(entry.path().filename());
        }
        for (const std::string& child : names) removeAt(fd, child);
        ::close(fd);
        ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
    }

    fs::path base_;
    std::string name_;
    fs::path path_;
    int deepest_ = -1;
};

// Folders without a watch (over a limit, or too deep for a watch path) are covered by the full
// rescans that come every 15 ticks while a watch is missing.
TEST(WinDirWatcher, UnwatchedFolderIsCoveredByTheFallbackRescan) {
    struct Case {
        const char* what;
        std::size_t watchLimit;
        int levels;  // of folders named by 200 "d"s
        bool logsLimit;
    };
    const Case cases[] = {
        {"a cap of one watch", 1, 1, true},
        {"a folder too deep for a watch path", 0, 24, false},
    };
    for (const Case& c : cases) {
        test::CapturedLog log;
        DirWatcherSettings settings;
        settings.watchLimitForTesting = c.watchLimit;
        WatchedTree tree(settings);
        fs::create_directory(tree.root / "other");
        DeepChain chain(tree.root, c.levels, std::string(200, 'd'));
        tree.start();
        EXPECT_GT(tree.watcher->missingWatchCount(), 0u) << c.what;

        chain.writeInDeepest("new.txt");
        const std::string created = "CREATE root/" + (chain.path() / "new.txt").native();
        const Events events = tree.events->waitFor([&](const Events& record) {
            return std::find(record.begin(), record.end(), created) != record.end();
        });
        EXPECT_NE(std::find(events.begin(), events.end(), created), events.end()) << c.what;
        const auto limitLines =
            log.linesWith({tree.root.native(), "limit of 1 inotify watches", inotify::kMaxUserWatchesFile});
        EXPECT_EQ(limitLines.size(), c.logsLimit ? 1u : 0u) << c.what;
        tree.watcher->stop();
    }
}

// Without an inotify descriptor to be had, the watcher logs the limit, runs on, and opens one at a
// later processing.
TEST(WinDirWatcher, InstanceLimitIsLoggedAndTheWatcherRunsOn) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the sanitizers' own checks need descriptors, which this test withholds";
#endif
    test::CapturedLog log;
    WatchedTree tree;
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    const int lowest = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(lowest, 0);
    ::close(lowest);
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(lowest) + 1;  // the wake-up descriptor fits, the inotify one not
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    tree.watcher->start({});
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(tree.watcher->missingWatchCount(), 1u);
    EXPECT_EQ(log.linesWith({tree.root.native(), "inotify instances", inotify::kMaxUserInstancesFile}).size(),
              1u);

    tree.settle();
    EXPECT_EQ(tree.watcher->missingWatchCount(), 0u);
    test::writeFile(tree.root / "new.txt", "n");
    EXPECT_EQ(tree.stopAfter(1), Events{"CREATE root/new.txt"});
}

TEST(WinDirWatcher, RootMovedAwayReportsNothingAndOnlyTheRealDifferencesWhenBack) {
    test::CapturedLog log;
    WatchedTree tree;
    test::writeFile(tree.root / "x.txt", "x");
    tree.start();
    const fs::path away = tree.dir / "away";

    fs::rename(tree.root, away);
    tree.settle();
    tree.settle();
    EXPECT_EQ(tree.takeSinceMark(), Events{});
    std::ofstream(away / "x.txt", std::ios::app) << "more";
    test::writeFile(away / "new.txt", "n");
    fs::rename(away, tree.root);

    EXPECT_EQ(tree.stopAfter(2), (Events{"CREATE root/new.txt", "MODIFY root/x.txt"}));
    EXPECT_EQ(log.linesWith({tree.root.native(), "was moved away or deleted"}).size(), 1u);
    EXPECT_EQ(log.linesWith({tree.root.native(), "is missing"}).size(), 1u);
    EXPECT_EQ(log.linesWith({tree.root.native(), "is back"}).size(), 1u);
}

// The consumer takes RELOCATE, stops the watcher, moves the folder and starts the watcher there.
TEST(WinDirWatcher, RelocateAndRestartOnTheMovedFolder) {
    WatchedTree tree;
    test::writeFile(tree.root / "x.txt", "x");
    test::writeFile(tree.root / "sub/y.txt", "y");
    EXPECT_EQ(sorted(tree.start()),
              (Events{"CREATE root/sub", "CREATE root/sub/y.txt", "CREATE root/x.txt"}));
    const fs::path moved = tree.dir / "moved";
    tree.watcher->ignorePath(moved.native());
    EXPECT_EQ(tree.stopAfter(1), Events{"RELOCATE moved"});

    fs::rename(tree.root, moved);
    test::writeFile(moved / "sub/added.txt", "a");
    tree.watcher->start(moved);
    EXPECT_EQ(tree.watcher->root(), moved);
    EXPECT_EQ(tree.stopAfter(2), (Events{"CREATE moved/sub/added.txt", "MODIFY moved/sub"}));
}

TEST(WinDirWatcher, AQuietStartReportsOnlyWhatFollows) {
    DirWatcherSettings settings;
    settings.quietStart = true;
    WatchedTree tree(settings);
    test::writeFile(tree.root / "x.txt", "x");
    test::writeFile(tree.root / "sub/y.txt", "y");
    EXPECT_EQ(tree.start(), Events{});
    test::writeFile(tree.root / "sub/z.txt", "z");
    EXPECT_EQ(tree.stopAfter(2), (Events{"CREATE root/sub/z.txt", "MODIFY root/sub"}));
}

// A folder in memory (tmpfs) where there is one, for trees too large to make and remove on disk
// in a test's time.
class MemoryFolder {
  public:
    MemoryFolder() {
        std::string pattern = fs::is_directory("/dev/shm")
                                  ? "/dev/shm/nimbora-watch-XXXXXX"
                                  : (fs::temp_directory_path() / "nimbora-watch-XXXXXX");
        if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~MemoryFolder() {
        std::error_code ignored;
        if (!path_.empty()) fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// A stop lands while the first full rescan of a large tree runs: it returns, the rescan reports
// what it rescanned, and the consumer reaches the end.
TEST(WinDirWatcher, StopDuringAFullRescanReturnsAndTheConsumerReachesTheEnd) {
    MemoryFolder folder;
    ASSERT_FALSE(folder.path().empty());
    const fs::path root = folder.path() / "root";
    std::set<std::string> entries;
    for (int i = 0; i < 2000; ++i) {
        const std::string sub = "f" + std::to_string(i);
        entries.insert("CREATE root/" + sub);
        for (int f = 0; f < 10; ++f) {
            const std::string file = sub + "/" + std::to_string(f);
            test::writeFile(root / file, "x");
            entries.insert("CREATE root/" + file);
        }
    }
    GlobalShutdownRegistry registry;
    DirWatcherSettings settings;
    settings.tickInterval = kTick;
    settings.registry = &registry;
    WinDirWatcher watcher(root, settings);
    test::EventCollector events(watcher, registry, folder.path());
    watcher.stop();  // before start: nothing
    // The snapshot is empty: the first full rescan reports every entry.
    watcher.start({});

    // The rescan opens the root's listing first.
    const int opens = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(::inotify_add_watch(opens, root.c_str(), IN_OPEN), 0);
    pollfd ready{opens, POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 30000), 1) << "the full rescan did not begin";
    ::close(opens);
    const auto stopping = std::chrono::steady_clock::now();
    watcher.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 20s);
    watcher.stop();  // a second stop: nothing

    const Events record = events.waitFor([](const Events& r) { return !r.empty() && r.back() == "END"; });
    EXPECT_EQ(std::count(record.begin(), record.end(), "END"), 1);
    const Events taken(record.begin(), record.end() - 1);
    EXPECT_EQ(watcher.fullRescanCount(), 0u) << "the rescan ran to its end";
    EXPECT_FALSE(taken.empty());
    EXPECT_LT(taken.size(), entries.size());
    EXPECT_EQ(std::set<std::string>(taken.begin(), taken.end()).size(), taken.size()) << "an entry twice";
    for (const std::string& event : taken) EXPECT_TRUE(entries.contains(event)) << event;
}

// Changed paths file their folders (a folder itself too, a link only through its parent, nothing
// outside the root) and queue each folder once for a file-manager refresh.
TEST(WinDirWatcher, ChangedPathsFileTheirFoldersAndQueueRefreshes) {
    WatchedTree tree;
    fs::create_directories(tree.root / "d");
    fs::create_directories(tree.root / "sub");
    fs::create_directory_symlink("/", tree.root / "link");
    const auto refreshes = OSUpdateThread_ThreadGroup::queue();
    std::shared_ptr<fs::path> refresh;
    while (refreshes->size() > 0) refreshes->pop(refresh, true);

    tree.watcher->queueChangedPaths(
        {tree.root / "d/file.txt", tree.root / "sub", tree.root / "link", tree.root, tree.root / "d/gone"});
    std::vector<fs::path> refreshed;
    while (refreshes->size() > 0 && refreshes->pop(refresh, true)) refreshed.push_back(*refresh);
    EXPECT_EQ(refreshed, (std::vector<fs::path>{tree.root, tree.root / "d", tree.root / "sub"}));
}

}  // namespace
}  // namespace nimbora
