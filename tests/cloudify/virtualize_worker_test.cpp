#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/blockstore/CacheAccessors.h"
#include "core/blockstore/CacheManager.h"
#include "core/cloudify/VirtualizeFileWorker.h"
#include "core/cloudify/VirtualizeQueue.h"
#include "core/runtime/GlobalShutdownRegistry.h"
#include "core/runtime/Hex.h"
#include "core/runtime/RunningWorkerCount.h"
#include "core/runtime/SafeSingleton.h"
#include "core/transfer/BlockTransfer.h"
#include "core/vfs/VFSEntry.h"
#include "tests/cloudify/QueueTestSupport.h"
#include "tests/support/core/TempDir.h"
#include "tests/support/core/ThreadTestHelpers.h"
#include "tests/vfs/VfsTestService.h"

namespace nimbora {
namespace {

using namespace std::chrono_literals;
using test::EngineQueueJob;

// Long enough for a worker to take an item it is free to take.
constexpr auto kWorkerWouldHaveTaken = 200ms;

// The signed-in local service and two upload workers, once per process.
void startUploadWorkersOnce() {
    test::VfsTestService::service();
    static const int started = startVirtualizeFileWorkers(2);
    ASSERT_EQ(started, 2);
}

std::string patternedBytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes) byte = static_cast<char>(generator());
    return bytes;
}

// The file behind the entry read back from the service through its block list.
std::string readBack(VFSEntry& entry) {
    BlockTransfer reader;
    if (!entry.loadBlockList(reader)) return "(no block list)";
    std::string content;
    for (std::uint32_t i = 0; i < entry.blockMap.size(); ++i) {
        const HEHKeypair& keypair = entry.blockMap[i].keypair;
        blockCache()->removeBlock(hexEncode(keypair.blockId));  // read what the service holds
        std::string block;
        if (!reader.getBlock(keypair, block)) return "(block missing)";
        content += block;
    }
    return content;
}

// The done items of one file up to its result: the byte events, then the result.
struct FileOutcome {
    std::uint64_t bytesReported = 0;
    std::shared_ptr<VirtualizeFileData> result;
};

FileOutcome nextFileOutcome(EngineQueueJob& job) {
    FileOutcome outcome;
    while (auto item = job.nextDone()) {
        if (item->kind == VirtualizeFileData::kBytesDone) {
            outcome.bytesReported += item->byteCount;
        } else {
            outcome.result = item;
            break;
        }
    }
    return outcome;
}

TEST(VirtualizeFileWorker, UploadsFilesIntoTheirEntriesAndReportsEachOnce) {
    startUploadWorkersOnce();
    const test::TempDir source("worker-source");
    struct Case {
        const char* name;
        std::size_t size;  // of the file written; none is written for a vanished file
        bool vanished;
        std::int32_t status;
    };
    const std::vector<Case> cases = {
        {"two blocks", 524288 + 1000, false, VirtualizeFileData::kUploaded},
        {"one byte", 1, false, VirtualizeFileData::kUploaded},
        {"vanished after the walk", 100, true, VirtualizeFileData::kFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EngineQueueJob job;
        const std::string content = patternedBytes(c.size, static_cast<unsigned>(c.size));
        const std::filesystem::path path = source / (std::string(c.name) + ".bin");
        if (!c.vanished) test::writeFile(path, content);
        const VFSEntryPtr entry = job.folder->createEntry("/file.bin", 0644, nullptr);
        entry->size = c.size;

        ASSERT_TRUE(job.queueFile(path, entry));
        const FileOutcome outcome = nextFileOutcome(job);
        ASSERT_NE(outcome.result, nullptr);
        EXPECT_EQ(outcome.result->kind, VirtualizeFileData::kFile);
        EXPECT_EQ(outcome.result->status, c.status);
        EXPECT_EQ(outcome.result->counterRegistration, nullptr);
        if (c.status == VirtualizeFileData::kUploaded) {
            EXPECT_EQ(outcome.result->entry, entry);
            EXPECT_EQ(outcome.bytesReported, c.size);
            EXPECT_EQ(readBack(*entry), content);
        } else {
            EXPECT_EQ(entry->keypair.blockId, HEHKeypair{}.blockId);
        }
        // A marker comes back unchanged: nothing uploaded, no status written.
        ASSERT_TRUE(job.queueMarker());
        const auto marker = job.nextDone();
        ASSERT_NE(marker, nullptr);
        EXPECT_EQ(marker->kind, test::kQueueTestMarkerKind);
        EXPECT_EQ(marker->status, 0);
        EXPECT_EQ(job.pending(), 0);
    }
}

// Files of one block or less that wait in the queue together go out together: a worker takes
// those queued with its file and sends their "HAS:" lines before the first "PUT:" of any of them.
TEST(VirtualizeFileWorker, SmallFilesQueuedTogetherShareTheirRoundTrips) {
    startUploadWorkersOnce();
    const test::TempDir source("worker-small-files");
    EngineQueueJob job;
    toggleCloudifyPause(job.folder);  // the files wait until all of them are queued
    constexpr int kFiles = 8;
    std::vector<std::string> contents;
    std::vector<VFSEntryPtr> entries;
    for (int i = 0; i < kFiles; ++i) {
        contents.push_back(
            patternedBytes(2000 + static_cast<std::size_t>(i), 4242 + static_cast<unsigned>(i)));
        const std::filesystem::path path = source / ("small-" + std::to_string(i));
        test::writeFile(path, contents.back());
        entries.push_back(job.folder->createEntry("/small-" + std::to_string(i), 0644, nullptr));
        entries.back()->size = contents.back().size();
        ASSERT_TRUE(job.queueFile(path, entries.back()));
    }
    const test::LocalService& service = test::VfsTestService::service();
    std::map<int, std::size_t> seen;
    for (const test::TranscriptConnection& connection : service.transcripts(0, "api")) {
        seen[connection.id] = connection.lines.size();
    }
    toggleCloudifyPause(job.folder);

    std::uint64_t bytes = 0;
    for (int i = 0; i < kFiles; ++i) {
        const FileOutcome outcome = nextFileOutcome(job);
        ASSERT_NE(outcome.result, nullptr);
        EXPECT_EQ(outcome.result->status, VirtualizeFileData::kUploaded);
        bytes += outcome.bytesReported;
    }
    std::uint64_t total = 0;
    for (int i = 0; i < kFiles; ++i) {
        EXPECT_EQ(readBack(*entries[i]), contents[i]) << i;
        total += contents[i].size();
    }
    EXPECT_EQ(bytes, total);
    // Every file went to one of the two workers, so one of them took at least half in one go.
    std::size_t mostAskedBeforeAPut = 0;
    for (const test::TranscriptConnection& connection : service.transcripts(0, "api")) {
        std::size_t asked = 0;
        for (std::size_t i = seen[connection.id]; i < connection.lines.size(); ++i) {
            const test::TranscriptLine& line = connection.lines[i];
            if (line.direction != "in") continue;
            if (line.text.rfind("PUT:", 0) == 0) break;
            if (line.text.rfind("HAS:", 0) == 0) ++asked;
        }
        mostAskedBeforeAPut = std::max(mostAskedBeforeAPut, asked);
    }
    EXPECT_GE(mostAskedBeforeAPut, std::size_t{kFiles / 2});
}

// The kinds of the next `count` done items, in order of kind (the two workers may finish a
// folder's items in either order); 0 for each that did not come.
std::multiset<std::int32_t> doneKinds(EngineQueueJob& job, int count) {
    std::multiset<std::int32_t> kinds;
    for (int i = 0; i < count; ++i) {
        const auto item = job.nextDone();
        kinds.insert(item ? item->kind : 0);
    }
    return kinds;
}

const std::multiset<std::int32_t> kFilesAndMarker{VirtualizeFileData::kFile, VirtualizeFileData::kFile,
                                                  test::kQueueTestMarkerKind};

// A paused folder's items, queued before or after the pause, wait; another folder's go on.
TEST(VirtualizeFileWorker, AnotherFoldersItemsGoOnWhileOneIsPaused) {
    startUploadWorkersOnce();
    EngineQueueJob paused;
    EngineQueueJob running;
    toggleCloudifyPause(paused.folder);
    for (EngineQueueJob* job : {&paused, &running}) {
        ASSERT_TRUE(job->queueFile());
        ASSERT_TRUE(job->queueFile());
        ASSERT_TRUE(job->queueMarker());
    }
    EXPECT_EQ(doneKinds(running, 3), kFilesAndMarker);
    std::this_thread::sleep_for(kWorkerWouldHaveTaken);
    EXPECT_EQ(paused.done->get()->size(), 0u);
    EXPECT_EQ(queuedVirtualizeItems(paused.uuid), 3u);

    toggleCloudifyPause(paused.folder);
    EXPECT_EQ(doneKinds(paused, 3), kFilesAndMarker);
    EXPECT_EQ(queuedVirtualizeItems(paused.uuid), 0u);
}

// A worker that takes an item of a cancelled folder returns it cancelled, without its entry, and
// drops the folder's other waiting items with their tokens.
TEST(VirtualizeFileWorker, ACancelledFoldersItemComesBackCancelledAndTheRestIsDropped) {
    startUploadWorkersOnce();
    EngineQueueJob job;
    toggleCloudifyPause(job.folder);  // holds the items until the cancel is in place
    const VFSEntryPtr entry = job.folder->createEntry("/file.bin", 0644, nullptr);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(job.queueFile("/nonexistent/file", entry));
    job.folder->setCloudifyState(CurrentCloudifyState::Cancelled);
    resumeVirtualizeSubQueue(job.uuid);

    const auto first = job.nextDone();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->status, VirtualizeFileData::kCancelled);
    EXPECT_EQ(first->entry, nullptr);
    EXPECT_TRUE(test::waitUntil([&] { return job.pending() == 0; }));
    EXPECT_EQ(queuedVirtualizeItems(job.uuid), 0u);
    // Both workers may have taken an item before the drop; each came back cancelled.
    while (job.done->get()->size() > 0) {
        const auto more = job.nextDone();
        ASSERT_NE(more, nullptr);
        EXPECT_EQ(more->status, VirtualizeFileData::kCancelled);
        EXPECT_EQ(more->entry, nullptr);
    }
}

// Workers started before anybody signed in end at the core stop without taking an item.
TEST(VirtualizeFileWorkerDeathTest, TheCoreStopBeforeAnyLoginEndsTheWorkers) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const bool started = startVirtualizeFileWorkers(2) == 2;
            EngineQueueJob job;
            const bool queued = job.queueFile();
            const bool running = test::waitUntil([] { return runningWorkerCount() == 2; });
            SafeSingleton<GlobalShutdownRegistry>::instance()->shutdownAll();
            const bool ended = test::waitUntil([] { return runningWorkerCount() == 0; }) &&
                               releaseEndedVirtualizeFileWorkers();
            const bool ok = started && queued && running && ended && queuedVirtualizeItems(job.uuid) == 1;
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace nimbora
