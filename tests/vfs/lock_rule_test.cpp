// The lock rule between the folder trees and the configuration store: everything that takes one
// folder's tree lock, the store's folder locks and the GUI's callbacks, run side by side for many
// rounds. A deadlock makes the watchdog fail the program; the ThreadSanitizer run also reports
// lock-order inversions that happened not to deadlock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "core/runtime/CoreMessages.h"
#include "core/runtime/SafeSingleton.h"
#include "core/session/AccountConfigOperations.h"
#include "core/session/ConfigStore.h"
#include "core/session/FolderRecords.h"
#include "core/vfs/VirtualFilesystem.h"
#include "tests/support/core/TempDir.h"
#include "tests/vfs/VfsTestService.h"
#include "tests/vfs/VfsTestSupport.h"

namespace nimbora {
namespace {

using namespace std::chrono_literals;

ConfigStore& configStore() {
    return *SafeSingleton<ConfigStore>::instance();
}

constexpr int kRounds = 2000;       // of each thread that stays in this process
constexpr int kNetworkRounds = 10;  // at least, of removals with an upload of the configuration
constexpr auto kWatchdog = 60s;

// A configuration stored as the real one is: under the store's configSyncMutex, from the records.
class RecordsConfiguration final : public AccountConfigOperations {
  public:
    void createDefaultFolders() override {}
    void syncConfig(ServerConnection*, std::string_view, bool) override {}
    std::string storeConfig() override {
        return std::to_string(configStore().getFilesystems().size()) + " folders";
    }
};

// The GUI's callbacks: the folder map is built for each `CoreMessage::FilesystemListChanged` as it is
// delivered.
std::atomic<int> foldersDelivered{0};
std::atomic<int> mountPointsDelivered{0};
void countFolders(int, MountedFilesystemMap) {
    ++foldersDelivered;
}
void countStates(int message, CoreMessageArguments) {
    if (message == CoreMessage::MountPointChanged) ++mountPointsDelivered;
}

TEST(LockRuleTest, TreeAndStoreLocksNeverWaitForEachOther) {
    test::VfsTestService::service();
    configStore().resetFoldersForTesting();
    configStore().setAccountConfigOperations(std::make_shared<RecordsConfiguration>());
    setCoreFSCallBack(countFolders);
    setCoreStateCallBack(countStates);

    const test::TempDir local("lock-rule");
    auto tree = std::make_shared<VirtualFilesystem>();
    tree->setMountPoint(local.path().string());
    test::makeDirectories(*tree, "/dir");
    for (int i = 0; i < 20; ++i) tree->createEntry("/dir/file" + std::to_string(i), 0644, nullptr);
    const std::string uuid = tree->folderUuid();
    const std::string fsid = folderFsid(uuid);
    FilesystemInfo record = newFilesystemInfo();
    record.uuid = uuid;
    record.state = FileSystemState_Mounted;
    record.mountPoint = local.path().string();
    configStore().addFilesystem(record, false);
    configStore().addVirtualFilesystem(uuid, tree);

    std::atomic<int> localRunning{5};
    // Runs `round` kRounds times.
    const auto repeat = [&](const std::function<void(int)>& round) {
        return [&, round] {
            for (int i = 0; i < kRounds; ++i) round(i);
            --localRunning;
        };
    };
    std::vector<std::function<void()>> workers = {
        repeat([&](int) {
            const BuiltManifest built = tree->buildManifest();
            configStore().setFilesystemSizes(built.uuid, built.totalSize, built.totalFiles);
        }),
        repeat([&](int i) {
            FilesystemInfo moved = record;
            moved.mountPoint = "/elsewhere/" + std::to_string(i % 7);
            configStore().applyMountPointChange(moved);
            std::string found;
            EXPECT_EQ(configStore().findVirtualFilesystemByFsid(fsid, found), tree);
            EXPECT_TRUE(configStore().isPathMounted(local.path().string()));
        }),
        // Moves back and forth; a deletion now and then (each leaves a tombstone that every
        // later manifest carries).
        repeat([&](int i) {
            tree->renameEntry("/dir/file0", "/dir/moved");
            tree->renameEntry("/dir/moved", "/dir/file0");
            if (i % 100 == 0) {
                tree->createEntry("/dir/short-lived", 0644, nullptr);
                tree->deleteEntry("/dir/short-lived", false, false);
            }
            tree->search("file 1");
        }),
        repeat([&](int) { EXPECT_TRUE(tree->parseManifest("not a manifest").empty()); }),
        repeat([&](int) { notifyMountedFilesystemsChanged(); }),
        // Removals with uploads for as long as the others run.
        [&] {
            for (int i = 0; i < kNetworkRounds || localRunning.load() > 0; ++i) {
                configStore().addFilesystem(record, false);
                configStore().removeFilesystem(uuid, true, false);
                setFilesystemStateAndNotify(uuid, FileSystemState_Mounted);
            }
        },
    };
    std::vector<std::future<void>> running;
    for (auto& worker : workers) running.push_back(std::async(std::launch::async, worker));
    const auto deadline = std::chrono::steady_clock::now() + kWatchdog;
    for (auto& done : running) {
        if (done.wait_until(deadline) != std::future_status::ready) {
            std::fprintf(stderr, "LockRuleTest: the threads did not finish within %lld s: a deadlock\n",
                         static_cast<long long>(kWatchdog.count()));
            std::fflush(stderr);
            std::_Exit(1);  // the stuck threads cannot be joined
        }
        done.get();
    }
    EXPECT_GT(foldersDelivered.load(), 0);
    EXPECT_GT(mountPointsDelivered.load(), 0);

    setCoreFSCallBack(nullptr);
    setCoreStateCallBack(nullptr);
    configStore().setAccountConfigOperations(nullptr);
    configStore().resetFoldersForTesting();
    test::drainUuidSyncQueue();
}

}  // namespace
}  // namespace nimbora
