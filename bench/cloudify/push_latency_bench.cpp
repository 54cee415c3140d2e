// Latency of the push channel, in one process against the local service. Computer A is a second
// pair of connections of the same account with a client id of its own; computer B is this
// process's own push channel (the SyncThread worker) with one open folder of 1,000 files.
//   patch     A sends a one-entry patch ("USER-BROADCAST:" of an FS_PATCH_UPDATE broadcast);
//             timed until B's change tracker applied it.
//   manifest  A uploads the folder's manifest ("FS-PUT-MANIFEST:"), one entry newer each time;
//             the service pushes it to B ("FS-UPDATED"); timed until B merged it.
// Both on one clock (steady), from just before A's send to B's log line that ends the merge.
// Limits, measured in the same run: the round trip of a bare "TIME" on A's connection, and B's
// decryption and merge of the same manifest bytes timed alone. Goals: patch median at most 3
// round trips; manifest median at most 2 x (2 round trips + decryption and merge).
//
// NIMBORA_PUSH_BENCH_COMMITS sets the number of commits of each kind (default 10; the CI smoke
// run takes 3; the figures come from 100).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/blockstore/RecordEncryption.h"
#include "core/cloudify/SyncWorkers.h"
#include "core/model/DataStructures.pb.h"
#include "core/model/MessageCodec.h"
#include "core/runtime/CoreThreadGroups.h"
#include "core/runtime/GlobalShutdownRegistry.h"
#include "core/runtime/Log.h"
#include "core/runtime/LoginState.h"
#include "core/runtime/RunningWorkerCount.h"
#include "core/runtime/SafeSingleton.h"
#include "core/runtime/TimeUtils.h"
#include "core/runtime/UuidGenerator.h"
#include "core/session/AccountKeyDecryption.h"
#include "core/session/ApiBootstrap.h"
#include "core/session/ConfigStore.h"
#include "core/session/FolderRecords.h"
#include "core/session/ProcessStores.h"
#include "core/session/ServerConnection.h"
#include "core/session/SessionState.h"
#include "core/vfs/VirtualFilesystem.h"
#include "tests/cloudify/PushTestSupport.h"
#include "tests/support/core/ScopedEnvironment.h"
#include "tests/support/core/TempDir.h"
#include "tests/support/service/LocalService.h"

namespace nimbora {
namespace {

namespace nds = NimboraDataStructures;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kFolderFiles = 1000;

int commitCount() {
    const char* text = std::getenv("NIMBORA_PUSH_BENCH_COMMITS");
    const int count = text != nullptr ? std::atoi(text) : 0;
    return count > 0 ? count : 10;
}

ConfigStore& store() {
    return *SafeSingleton<ConfigStore>::instance();
}

std::uint64_t nowMillis() {
    return static_cast<std::uint64_t>(currentTimeMillis(true));
}

// When B's push channel ended a merge: the log line it writes right after each one.
class MergeClock {
  public:
    MergeClock() {
        setLogSink([this](LogLevel, std::string_view line) {
            if (line.rfind("[sync] Push channel: merged", 0) != 0 &&
                line.rfind("[sync] Push channel: applied", 0) != 0)
                return;
            std::lock_guard lock(mutex_);
            ++merges_;
            last_ = Clock::now();
            changed_.notify_all();
        });
    }
    ~MergeClock() { setLogSink(nullptr); }
    MergeClock(const MergeClock&) = delete;
    MergeClock& operator=(const MergeClock&) = delete;

    std::uint64_t merges() {
        std::lock_guard lock(mutex_);
        return merges_;
    }
    // The time of merge number `count`; throws when it does not come within a minute.
    Clock::time_point waitFor(std::uint64_t count) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, 60s, [&] { return merges_ >= count; })) {
            throw std::runtime_error("B did not merge within a minute");
        }
        return last_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;  // with mutex_
    std::uint64_t merges_ = 0;         // guarded by mutex_
    Clock::time_point last_;           // guarded by mutex_
};

double millis(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

struct Figures {
    double median = 0;
    double p95 = 0;
};

Figures figuresOf(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    if (samples.empty()) return {};
    const auto at = [&](double q) {
        return samples[std::min(samples.size() - 1,
                                static_cast<std::size_t>(q * static_cast<double>(samples.size())))];
    };
    return {at(0.5), at(0.95)};
}

// A tree of `uuid` with kFolderFiles files in 10 directories, unshared.
std::unique_ptr<VirtualFilesystem> folderTree(const std::string& uuid) {
    auto tree = std::make_unique<VirtualFilesystem>();
    {
        std::lock_guard lock(tree->treeLock());
        tree->header().uuid = uuid;
    }
    const std::uint64_t time = nowMillis() - 60000;
    for (int d = 0; d < 10; ++d) {
        auto directory = std::make_shared<VFSEntry>();
        directory->type = kDirectoryEntry;
        directory->nlink = 2;
        directory = tree->createEntry("/dir " + std::to_string(d), 0755, directory);
        directory->nimboraTime = time;
        for (int f = 0; f < kFolderFiles / 10; ++f) {
            auto file = std::make_shared<VFSEntry>();
            file = tree->createEntry("/dir " + std::to_string(d) + "/file " + std::to_string(f), 0644, file);
            file->size = 1000;
            file->nimboraTime = time;
        }
    }
    tree->uuidSync().adoptChildren(uuid, *tree);
    return tree;
}

std::unique_ptr<VirtualFilesystem> treeFrom(const std::string& uuid, const std::string& manifest) {
    auto tree = std::make_unique<VirtualFilesystem>();
    {
        std::lock_guard lock(tree->treeLock());
        tree->header().uuid = uuid;
    }
    tree->replaceTreeFromManifest(manifest);
    return tree;
}

void drainRefreshes() {
    const auto queue = OSUpdateThread_ThreadGroup::queue();
    while (queue->size() > 0) {
        OSUpdateThread_ThreadGroup::Queue::Item item;
        if (!queue->pop(item, true)) break;
    }
}

void run() {
    const test::TempDir folder("nimbora-push-bench");
    const test::ScopedEnvironment environment({{"APPDATA", (folder.path() / "appdata").native()},
                                               {"NIMBORACACHEDIR", (folder.path() / "cache").native()}});
    test::LocalService service;
    const test::ScopedEnvironment serviceEnvironment(service.clientEnvironment(), {"NIMBORA_PORT"});
    createProcessStores();
    resetNetworkingForTesting();
    setSessionId("");
    const test::SeededAccount account = service.seedAccount("push@example.com", "push password hash");
    if (store().signIn(account.email, account.passwordHash, "") != kSignedIn) {
        throw std::runtime_error("sign-in on the local service failed");
    }
    loginStateRegistration()->get()->setLoggedIn();

    // B: the open folder, and the push channel subscribed.
    const std::string uuid = generateUuidString();
    const std::unique_ptr<VirtualFilesystem> source = folderTree(uuid);
    const std::string initial = source->buildManifest().bytes;
    std::shared_ptr<VirtualFilesystem> opened = treeFrom(uuid, initial);
    store().addVirtualFilesystem(uuid, opened);
    MergeClock merges;
    if (!startSyncWorkers()) throw std::runtime_error("the sync workers did not start");
    const auto deadline = Clock::now() + 60s;
    while (service.admin({{"cmd", "state"}}).at("subscribers").empty()) {
        if (Clock::now() > deadline) throw std::runtime_error("B did not subscribe");
        std::this_thread::sleep_for(10ms);
    }

    // A: its own connections and client id, in the account's session.
    const std::string clientA = generateUuidString();
    ServerConnection aApi;
    ServerConnection aSync(store().getSyncHost());
    const std::string fsid = folderFsid(uuid);
    const int commits = commitCount();

    std::vector<double> roundTrips;
    std::vector<double> patches;
    std::vector<double> manifests;
    std::vector<double> alone;
    std::vector<double> uploads;  // A's "FS-PUT-MANIFEST:" until its "OK": the service stores first
    std::vector<std::string> bodies;
    std::int64_t serverTime = 0;
    for (int i = 0; i < 3; ++i) aApi.getServerTime(serverTime);  // connected and warm

    for (int k = 0; k < commits; ++k) {
        // The bare round trip.
        auto start = Clock::now();
        if (!aApi.getServerTime(serverTime)) throw std::runtime_error("TIME failed");
        roundTrips.push_back(millis(Clock::now() - start));

        // (a) a one-entry patch.
        const nds::UserBroadcast broadcast =
            test::onePatchBroadcast(uuid, "patched " + std::to_string(k), nowMillis());
        const std::string sealed =
            encryptString(store().getDataKey(), model::serializeMessage(broadcast), kRecordCompress);
        std::uint64_t expected = merges.merges() + 1;
        start = Clock::now();
        if (!aSync.sendUserBroadcast(account.uuid, clientA, sealed))
            throw std::runtime_error("broadcast failed");
        patches.push_back(millis(merges.waitFor(expected) - start));

        // (b) the whole manifest, one entry newer.
        const VFSEntryPtr changed =
            source->getEntry("/dir " + std::to_string(k % 10) + "/file " + std::to_string(k % 100));
        changed->nimboraTime = nowMillis();
        changed->size += 1;
        bodies.push_back(encryptString(store().getDataKey(), source->buildManifest().bytes, kRecordCompress));
        expected = merges.merges() + 1;
        start = Clock::now();
        if (!aApi.putManifest(fsid, clientA, bodies.back()))
            throw std::runtime_error("manifest upload failed");
        uploads.push_back(millis(Clock::now() - start));
        manifests.push_back(millis(merges.waitFor(expected) - start));
        drainRefreshes();
    }

    // B's decryption and merge of the same bytes, alone, into a copy of the folder as B had it.
    const std::unique_ptr<VirtualFilesystem> copy = treeFrom(uuid, initial);
    for (const std::string& body : bodies) {
        const auto start = Clock::now();
        copy->mergeServerManifest(decryptWithAccountKey(uuid, body));
        alone.push_back(millis(Clock::now() - start));
        drainRefreshes();
    }

    const Figures trip = figuresOf(roundTrips);
    const Figures patch = figuresOf(patches);
    const Figures manifest = figuresOf(manifests);
    const Figures merge = figuresOf(alone);
    const Figures upload = figuresOf(uploads);
    const double patchLimit = 3 * trip.median;
    const double manifestLimit = 2 * (2 * trip.median + merge.median);
    std::printf(
        "\nPush latency, %d commits of each kind, folder of %d files (manifest %zu bytes encrypted)\n",
        commits, kFolderFiles, bodies.empty() ? std::size_t{0} : bodies.back().size());
    std::printf("  round trip of TIME          median %7.3f ms  p95 %7.3f ms\n", trip.median, trip.p95);
    std::printf("  decryption + merge alone    median %7.3f ms  p95 %7.3f ms\n", merge.median, merge.p95);
    std::printf(
        "  A's upload until its OK     median %7.3f ms  p95 %7.3f ms  (stored and synced, then pushed)\n",
        upload.median, upload.p95);
    std::printf(
        "  (a) patch                   median %7.3f ms  p95 %7.3f ms  limit %7.3f ms  ratio %.2f (goal 1)\n",
        patch.median, patch.p95, patchLimit, patch.median / patchLimit);
    std::printf(
        "  (b) manifest                median %7.3f ms  p95 %7.3f ms  limit %7.3f ms  ratio %.2f (goal 1)\n",
        manifest.median, manifest.p95, manifestLimit, manifest.median / manifestLimit);
    std::fflush(stdout);

    // The core stop, for the push channel, before the service and the statics go.
    store().removeVirtualFilesystem(uuid);
    SafeSingleton<GlobalShutdownRegistry>::instance()->shutdownAll();
    UUIDSyncThread_ThreadGroup::shutdown();
    OSUpdateThread_ThreadGroup::shutdown();
    SyncThread_ThreadGroup::shutdown();
    interruptSleeps();
    const auto stopDeadline = Clock::now() + 60s;
    while (runningWorkerCount() > 0 && Clock::now() < stopDeadline) std::this_thread::sleep_for(10ms);
    releaseSyncWorkers();
}

}  // namespace
}  // namespace nimbora

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);  // accepts the benchmark flags of the smoke run
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    try {
        nimbora::run();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "push_latency_bench: %s\n", error.what());
        return 1;
    }
    return 0;
}
