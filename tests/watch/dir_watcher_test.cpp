#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/watch/DirWatcher.h"
#include "core/watch/IgnoredFileName.h"
#include "tests/support/core/TempDir.h"
#include "tests/watch/WatchTestSupport.h"

namespace nimbora {
namespace {

namespace fs = std::filesystem;
using Events = std::vector<std::string>;

// The platform-independent half driven by the test itself: the test files folders and runs the
// ticks, no thread is involved.
class DrivenWatcher : public DirWatcher {
  public:
    using DirWatcher::DirWatcher;

    // The events queued so far, described relative to the root's parent.
    Events takeEvents() {
        pushEvent(nullptr);
        Events events;
        while (auto event = nextEvent()) events.push_back(test::describe(*event, root().parent_path()));
        return events;
    }
};

struct DrivenTree {
    test::TempDir dir;
    fs::path root = dir / "root";
    GlobalShutdownRegistry registry;
    std::unique_ptr<DrivenWatcher> watcher;

    DrivenTree() { fs::create_directories(root); }
    // Takes the snapshot of what the tree holds now.
    DrivenWatcher& start() {
        watcher = std::make_unique<DrivenWatcher>(root, &registry);
        watcher->start({});
        return *watcher;
    }
};

// Changes keep coming in every tick: seven ticks in a row are deferred, the eighth processes.
TEST(DirWatcher, SevenBusyTicksAreDeferredAndTheEighthProcesses) {
    DrivenTree tree;
    DrivenWatcher& watcher = tree.start();
    test::writeFile(tree.root / "new.txt", "n");
    watcher.queueDirectory(tree.root, false);
    for (int tick = 1; tick <= 8; ++tick) {
        watcher.queueDirectory(tree.root / ("busy" + std::to_string(tick)), false);  // a new filing each tick
        watcher.flush();
        EXPECT_EQ(watcher.takeEvents(), tick < 8 ? Events{} : Events{"CREATE root/new.txt"})
            << "tick " << tick;
    }
}

// Nothing filed: the 61st tick since the last processing rescans the whole tree.
TEST(DirWatcher, SixtyFirstIdleTickRescansTheWholeTree) {
    DrivenTree tree;
    DrivenWatcher& watcher = tree.start();
    test::writeFile(tree.root / "sub/unnoticed.txt", "u");
    for (int tick = 1; tick <= 60; ++tick) watcher.flush();
    EXPECT_EQ(watcher.takeEvents(), Events{});
    EXPECT_EQ(watcher.fullRescanCount(), 0u);
    watcher.flush();
    EXPECT_EQ(watcher.fullRescanCount(), 1u);
    EXPECT_EQ(test::sorted(watcher.takeEvents()),
              (Events{"CREATE root/sub", "CREATE root/sub/unnoticed.txt"}));
}

// Every filing counts, also of a folder filed already; the folder is rescanned once either way.
TEST(DirWatcher, MoreThanAHundredFilingsMakeTheNextProcessingAFullRescan) {
    for (const int filings : {100, 101}) {
        DrivenTree tree;
        DrivenWatcher& watcher = tree.start();
        test::writeFile(tree.root / "x.txt", "x");
        for (int i = 0; i < filings; ++i) watcher.queueDirectory(tree.root, false);
        watcher.flush();  // deferred: the filings are new
        watcher.flush();
        EXPECT_EQ(watcher.fullRescanCount(), filings > 100 ? 1u : 0u) << filings;
        EXPECT_EQ(watcher.takeEvents(), Events{"CREATE root/x.txt"}) << filings;
    }
}

// A root that is gone, or is another folder than at start, is not read as an empty folder: nothing
// is reported, and once the folder is back only what really changed is.
TEST(DirWatcher, RootThatIsNotInPlaceReportsNothingAndKeepsTheSnapshot) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& root, const fs::path& aside)> replace;
    };
    const Case cases[] = {
        {"moved away", [](const fs::path& root, const fs::path& aside) { fs::rename(root, aside); }},
        {"replaced by another folder (an unmounted file system's mount point)",
         [](const fs::path& root, const fs::path& aside) {
             fs::rename(root, aside);
             fs::create_directory(root);
         }},
        {"replaced by a file",
         [](const fs::path& root, const fs::path& aside) {
             fs::rename(root, aside);
             test::writeFile(root, "not a folder");
         }},
    };
    for (const Case& c : cases) {
        DrivenTree tree;
        test::writeFile(tree.root / "kept.txt", "k");
        test::writeFile(tree.root / "sub/inner.txt", "i");
        DrivenWatcher& watcher = tree.start();
        const fs::path aside = tree.dir / "aside";
        c.replace(tree.root, aside);
        for (const bool full : {false, true}) {
            watcher.queueDirectory(full ? tree.root : tree.root / "sub", full);
            watcher.flush();
            watcher.flush();
            EXPECT_EQ(watcher.takeEvents(), Events{}) << c.what;
        }
        fs::remove_all(tree.root);
        test::writeFile(aside / "added.txt", "a");
        fs::rename(aside, tree.root);
        watcher.flush();
        EXPECT_EQ(watcher.takeEvents(), Events{"CREATE root/added.txt"}) << c.what;
    }
}

// The superuser reads every folder: the check runs as an ordinary user in a child process.
TEST(DirWatcherDeathTest, UnreadableFolderKeepsItsSnapshot) {
    DrivenTree tree;
    test::writeFile(tree.root / "locked/a.txt", "a");
    test::writeFile(tree.root / "locked/b.txt", "b");
    fs::permissions(tree.dir.path(), fs::perms::all);
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown((tree.root / "locked").c_str(), 65534, 65534), 0);
    }
    EXPECT_EXIT(
        {
            if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::exit(2);
            DrivenWatcher& watcher = tree.start();
            fs::permissions(tree.root / "locked", fs::perms::none);
            watcher.queueDirectory(tree.root / "locked", false);
            watcher.flush();
            watcher.flush();
            watcher.queueDirectory(tree.root, true);
            watcher.flush();
            watcher.flush();
            const Events events = watcher.takeEvents();
            fs::permissions(tree.root / "locked", fs::perms::owner_all);
            std::exit(events.empty() && watcher.fullRescanCount() == 1 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(DirWatcher, AfterTheShutdownSweepNextEventReturnsNullAtOnce) {
    DrivenTree tree;
    DrivenWatcher& watcher = tree.start();
    test::writeFile(tree.root / "queued.txt", "q");
    watcher.queueDirectory(tree.root, false);
    watcher.flush();
    watcher.flush();  // an event is queued
    tree.registry.shutdownAll();
    EXPECT_EQ(watcher.nextEvent(), nullptr);
    EXPECT_EQ(watcher.nextEvent(), nullptr);
}

TEST(DirWatcher, IgnoredNamesAndEventNames) {
    for (const char* name : {".DS_Store", "._.DS_Store", "._.", ".VolumeIcon.icns", "part.nimboratemp"}) {
        EXPECT_TRUE(isIgnoredFileName(name)) << name;
    }
    for (const char* name : {".ds_store", "a.NIMBORATEMP", ".nimboratemp", "x.nimboratemp.txt", "DS_Store"}) {
        EXPECT_FALSE(isIgnoredFileName(name)) << name;
    }
    for (const int type : {6, 7, -1}) EXPECT_EQ(dirWatchEventName(type), "????") << type;
}

}  // namespace
}  // namespace nimbora
