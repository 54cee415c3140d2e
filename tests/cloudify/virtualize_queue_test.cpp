#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/cloudify/CloudifyStatus.h"
#include "core/cloudify/VirtualizeQueue.h"
#include "core/runtime/CoreThreadGroups.h"
#include "core/runtime/GlobalShutdownRegistry.h"
#include "core/runtime/RunningWorkerCount.h"
#include "core/runtime/SafeSingleton.h"
#include "core/session/ConfigStore.h"
#include "tests/cloudify/QueueTestSupport.h"
#include "tests/support/stores/CoreMessageRecorder.h"

namespace nimbora {
namespace {

using namespace std::chrono_literals;
using test::CoreMessageRecorder;
using test::EngineQueueJob;

// The next item any key of the upload queue serves, or null when none can be taken within
// `limit`. The pop runs on a thread of its own; one that finds nothing stays blocked until the
// queue is shut down at the end of the program (and takes the next item that can be taken), so a
// test calls it only where something can be taken.
std::shared_ptr<VirtualizeFileData> popUploadWithin(std::chrono::milliseconds limit) {
    auto taken = std::make_shared<std::promise<std::shared_ptr<VirtualizeFileData>>>();
    auto future = taken->get_future();
    std::thread([taken, queue = VirtualizeFile_ThreadGroup::queue()] {
        std::shared_ptr<VirtualizeFileData> out;
        queue->pop(out, true);
        taken->set_value(out);
    }).detach();
    if (future.wait_for(limit) == std::future_status::timeout) return nullptr;
    return future.get();
}

// The queue is inspected and served by the test itself: upload workers of an earlier test in the
// same process would take the items.
#define SKIP_WHEN_WORKERS_RUN()                                                          \
    if (runningWorkerCount() > 0) {                                                      \
        GTEST_SKIP() << "workers run in this process; the test serves the queue itself"; \
    }

TEST(VirtualizeQueue, PauseResumeAndCancelActOnTheStateTheKeyAndTheMessages) {
    SKIP_WHEN_WORKERS_RUN();
    enum Op { kToggle, kCancel };
    struct Case {
        const char* name;
        std::int32_t before;
        Op op;
        std::int32_t after;
        std::vector<int> messages;
        std::size_t queuedAfter;  // of the two items queued before the operation
    };
    constexpr auto kRunning = CurrentCloudifyState::Running;
    constexpr auto kPaused = CurrentCloudifyState::Paused;
    constexpr auto kCancelled = CurrentCloudifyState::Cancelled;
    const std::vector<Case> cases = {
        {"pause a running folder", kRunning, kToggle, kPaused, {kCloudifyPaused}, 2},
        {"resume a paused folder", kPaused, kToggle, kRunning, {}, 2},
        {"pause a cancelled folder", kCancelled, kToggle, kCancelled, {}, 2},
        {"pause a folder that never ran",
         CurrentCloudifyState::Created,
         kToggle,
         CurrentCloudifyState::Created,
         {},
         2},
        {"cancel a running folder", kRunning, kCancel, kCancelled, {kCloudifyCancelled}, 0},
        {"cancel a paused folder", kPaused, kCancel, kCancelled, {kCloudifyCancelled}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EngineQueueJob job;
        const ProgressValues accumulated{
            {"uuid", job.uuid}, {"startPath", "/some/folder"}, {"sentBytes", "7"}};
        postCloudifyProgress(job.uuid, kCloudifyStarting, accumulated);
        if (c.before == kPaused) {
            toggleCloudifyPause(job.folder);
        } else {
            job.folder->setCloudifyState(c.before);
        }
        EXPECT_EQ(queuedVirtualizeItems(job.uuid), 0u);
        ASSERT_TRUE(job.queueFile());
        ASSERT_TRUE(job.queueFile());
        EXPECT_EQ(queuedVirtualizeItems(job.uuid), 2u);

        CoreMessageRecorder recorder;
        if (c.op == kToggle) {
            toggleCloudifyPause(job.folder);
        } else {
            // The job's wait for its items ends once the cancel dropped them with their tokens.
            auto jobWait =
                std::async(std::launch::async, [counter = job.counter->get()] { counter->waitUntilZero(); });
            cancelCloudify(job.folder);
            if (jobWait.wait_for(10s) != std::future_status::ready) {
                ADD_FAILURE() << "the job's wait goes on";
                job.counter->get()->shutdown();
            }
        }
        EXPECT_EQ(job.folder->getCloudifyState(), c.after);
        EXPECT_EQ(queuedVirtualizeItems(job.uuid), c.queuedAfter);
        const std::vector<CoreMessageRecorder::Delivery> got = recorder.deliveries();
        ASSERT_EQ(got.size(), c.messages.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].message, c.messages[i]);
            if (got[i].message == kCloudifyPaused) {
                EXPECT_EQ(got[i].arguments, accumulated);
            }
            if (got[i].message == kCloudifyCancelled) {
                EXPECT_EQ(got[i].arguments, (CoreMessageArguments{{"uuid", job.uuid}}));
            }
        }
        EXPECT_EQ(job.pending(), static_cast<std::int32_t>(c.queuedAfter));  // dropped items let go

        if (c.queuedAfter == 0) continue;
        if (c.after == kPaused) {
            // Held: another folder's item is served past them.
            EngineQueueJob other;
            ASSERT_TRUE(other.queueFile());
            const auto served = popUploadWithin(10s);
            ASSERT_NE(served, nullptr);
            EXPECT_EQ(served->filesystem, other.folder);
            EXPECT_EQ(queuedVirtualizeItems(job.uuid), 2u);
        } else {
            for (int i = 0; i < 2; ++i) {
                const auto served = popUploadWithin(10s);
                ASSERT_NE(served, nullptr);
                EXPECT_EQ(served->filesystem, job.folder);
            }
        }
    }
}

// A pause taken while nothing of the folder is queued holds what the folder queues afterwards,
// its end marker included, until the resume.
TEST(VirtualizeQueue, APauseWithNothingQueuedHoldsLaterItems) {
    SKIP_WHEN_WORKERS_RUN();
    EngineQueueJob job;
    toggleCloudifyPause(job.folder);
    ASSERT_EQ(job.folder->getCloudifyState(), CurrentCloudifyState::Paused);
    ASSERT_TRUE(job.queueFile());
    ASSERT_TRUE(job.queueMarker());
    // Held: another folder's item is served past them.
    EngineQueueJob other;
    ASSERT_TRUE(other.queueFile());
    const auto served = popUploadWithin(10s);
    ASSERT_NE(served, nullptr);
    EXPECT_EQ(served->filesystem, other.folder);
    EXPECT_EQ(queuedVirtualizeItems(job.uuid), 2u);

    toggleCloudifyPause(job.folder);
    const auto file = popUploadWithin(10s);
    const auto marker = popUploadWithin(10s);
    ASSERT_NE(file, nullptr);
    ASSERT_NE(marker, nullptr);
    EXPECT_EQ(file->kind, VirtualizeFileData::kFile);
    EXPECT_EQ(marker->kind, test::kQueueTestMarkerKind);
}

// The configuration store finds the folder by uuid and lets its lock go before the engine acts.
TEST(VirtualizeQueue, TheStoreReachesTheEngineByUuidWithoutHoldingItsLock) {
    ConfigStore* store = SafeSingleton<ConfigStore>::instance();
    EngineQueueJob job;
    store->addVirtualFilesystem(job.uuid, job.folder);
    installCloudifyControl();

    CoreMessageRecorder recorder;
    store->toggleCloudifyPause(job.uuid);
    EXPECT_EQ(job.folder->getCloudifyState(), CurrentCloudifyState::Paused);
    store->toggleCloudifyPause("no such folder");
    store->cancelCloudify("no such folder");
    EXPECT_EQ(job.folder->getCloudifyState(), CurrentCloudifyState::Paused);
    store->cancelCloudify(job.uuid);
    EXPECT_EQ(job.folder->getCloudifyState(), CurrentCloudifyState::Cancelled);
    EXPECT_EQ(recorder.count(kCloudifyPaused), 1u);
    EXPECT_EQ(recorder.count(kCloudifyCancelled), 1u);

    // Another thread can use the store while the engine acts.
    bool storeFree = false;
    CloudifyControl probe;
    probe.cancel = [&](const std::shared_ptr<OpenFilesystem>& tree) {
        auto lookup = std::async(std::launch::async, [&] { return store->getVirtualFilesystem(job.uuid); });
        storeFree = lookup.wait_for(10s) == std::future_status::ready && lookup.get() == tree;
    };
    store->setCloudifyControl(probe);
    store->cancelCloudify(job.uuid);
    EXPECT_TRUE(storeFree);

    installCloudifyControl();
    store->removeVirtualFilesystem(job.uuid);
}

// Once the core stops, progress messages are no longer delivered, but a cancel still reports.
TEST(VirtualizeQueueDeathTest, AfterTheCoreStopOnlyTheCancelReports) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            EngineQueueJob job;
            CoreMessageRecorder recorder;
            SafeSingleton<GlobalShutdownRegistry>::instance()->shutdownAll();
            postCloudifyProgress(job.uuid, kCloudifyProgress, {{"sentBytes", "1"}});
            job.folder->setCloudifyState(CurrentCloudifyState::Running);
            cancelCloudify(job.folder);
            const auto got = recorder.deliveries();
            const bool ok = got.size() == 1 && got[0].message == kCloudifyCancelled &&
                            job.folder->getCloudifyState() == CurrentCloudifyState::Cancelled;
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace nimbora
