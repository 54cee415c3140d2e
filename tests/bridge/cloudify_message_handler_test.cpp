// The coalescing of cloudify messages on their own thread, and the blocking queue under it.
#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "gui/bridge/CloudifyMessageQHandler.h"
#include "gui/bridge/Queue.h"
#include "tests/bridge/BridgeTestSupport.h"

namespace nimbora {
namespace {

using State = CoreInterface::CoreState;

// One message in short form, used both for what a case pushes and for what it expects back.
struct Sent {
    State state;
    QString uuid;  // null: no "uuid" key
    QString mark;  // the "sentBytes" value, to tell messages apart
};

// A new handler that lives for the process, as the program's one does: a finished handler is never
// deleted (ThreadSanitizer does not see the system Qt's wait for a thread's end).
CloudifyMessageQHandler& keptHandler() {
    // The vector is never deleted, so no handler is destroyed at exit. Holding the handlers by
    // pointer keeps the returned references valid when the vector grows.
    static auto* const handlers = new std::vector<std::unique_ptr<CloudifyMessageQHandler>>();
    handlers->push_back(std::make_unique<CloudifyMessageQHandler>());
    return *handlers->back();
}

// A handler whose thread starts only after every message of a case was handed over, so that all
// of them fall into its first cycle.
class HandlerRun {
  public:
    explicit HandlerRun(const std::vector<Sent>& messages) {
        for (const Sent& sent : messages)
            handler_->push({sent.state, test::folderArguments(sent.uuid, sent.mark)});
    }
    // Ends the thread but leaves the handler object to keptHandler's list. The wait is bounded at
    // 30 seconds, so a thread that does not end cannot hang the run.
    ~HandlerRun() {
        handler_->stop();
        handler_->wait(QDeadlineTimer(30000));
    }
    CloudifyMessageQHandler& handler() { return *handler_; }

  private:
    CloudifyMessageQHandler* const handler_ = &keptHandler();
};

// The progress is sorted by uuid and placed before everything else, whatever the order of the
// pushes. In the first case b1, a1, a2, a3 go in and a3, b1 come out: a3 replaces a1 and a2, and
// "aaaa-folder" sorts before "bbbb-folder". A progress pushed after a done of the same cycle is
// therefore still emitted before it.
TEST(CloudifyMessageHandlerTest, OneCycleEmitsTheLatestProgressOfEachFolderThenTheOtherMessagesInOrder) {
    const QString a = QStringLiteral("aaaa-folder");
    const QString b = QStringLiteral("bbbb-folder");
    const struct {
        const char* name;
        std::vector<Sent> pushed;
        std::vector<Sent> emitted;
    } cases[] = {
        {"progress of two folders, in uuid order",
         {{CoreInterface::CloudifyProgress, b, "b1"},
          {CoreInterface::CloudifyProgress, a, "a1"},
          {CoreInterface::CloudifyProgress, a, "a2"},
          {CoreInterface::CloudifyProgress, a, "a3"}},
         {{CoreInterface::CloudifyProgress, a, "a3"}, {CoreInterface::CloudifyProgress, b, "b1"}}},
        {"progress, then done",
         {{CoreInterface::CloudifyProgress, a, "a1"}, {CoreInterface::CloudifyDone, a, "done"}},
         {{CoreInterface::CloudifyProgress, a, "a1"}, {CoreInterface::CloudifyDone, a, "done"}}},
        {"done, then a late progress",
         {{CoreInterface::CloudifyDone, a, "done"}, {CoreInterface::CloudifyProgress, a, "late"}},
         {{CoreInterface::CloudifyProgress, a, "late"}, {CoreInterface::CloudifyDone, a, "done"}}},
        {"paused and done of two folders keep their order behind the progress",
         {{CoreInterface::CloudifyPaused, b, "paused"},
          {CoreInterface::CloudifyProgress, a, "a1"},
          {CoreInterface::CloudifyDone, a, "done"},
          {CoreInterface::CloudifyCancelled, b, "cancelled"}},
         {{CoreInterface::CloudifyProgress, a, "a1"},
          {CoreInterface::CloudifyPaused, b, "paused"},
          {CoreInterface::CloudifyDone, a, "done"},
          {CoreInterface::CloudifyCancelled, b, "cancelled"}}},
        {"progress without a uuid",
         {{CoreInterface::CloudifyProgress, QString(), "x1"},
          {CoreInterface::CloudifyProgress, QString(), "x2"}},
         {{CoreInterface::CloudifyProgress, QString(), "x2"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::CloudifySignals seen({a, b, QString()});
        // Declared after `seen`, so it is destroyed first: the thread has ended before the object
        // that collects its signals goes.
        HandlerRun run(c.pushed);
        run.handler().start();
        ASSERT_TRUE(seen.waitForCount(static_cast<qsizetype>(c.emitted.size())));
        // A few more cycles: nothing else comes.
        QThread::msleep(10 * CloudifyMessageQHandler::kCycleMicroseconds / 1000);
        // Signals from the handler's thread reach this one when its events are processed; without
        // this call a surplus signal would stay unnoticed. The exact count below also keeps the
        // indexed loop inside the list.
        QCoreApplication::processEvents();
        ASSERT_EQ(seen.emissions().size(), static_cast<qsizetype>(c.emitted.size()));
        for (std::size_t i = 0; i < c.emitted.size(); ++i) {
            const auto& got = seen.emissions()[static_cast<qsizetype>(i)];
            EXPECT_EQ(got.state, c.emitted[i].state) << "signal " << i;
            // A message without a "uuid" key gives an empty string here, which equals the null
            // QString of the expected entry, so the case without a uuid needs no branch.
            EXPECT_EQ(got.arguments.value("uuid"), c.emitted[i].uuid) << "signal " << i;
            EXPECT_EQ(got.arguments.value("sentBytes"), c.emitted[i].mark) << "signal " << i;
        }
    }
}

TEST(CloudifyMessageHandlerTest, MessagesHeldWhenTheStopFlagRisesAreDropped) {
    test::CloudifySignals seen({QStringLiteral("folder")});
    CloudifyMessageQHandler& handler = keptHandler();
    handler.push({CoreInterface::CloudifyProgress, test::folderArguments("folder", "1")});
    handler.push({CoreInterface::CloudifyDone, test::folderArguments("folder")});
    // The flag is raised before the thread starts, so the outcome does not depend on timing: the
    // run begins with two messages waiting and the stop already asked for.
    handler.stop();
    handler.start();
    // Once the thread has ended it can emit nothing more, so processing the events afterwards
    // shows everything it could have sent.
    ASSERT_TRUE(handler.wait(QDeadlineTimer(30000)));
    QCoreApplication::processEvents();
    EXPECT_TRUE(seen.emissions().isEmpty());
}

// Four threads push 200 progress messages and one done each, every thread for a folder of its own.
// The order within a folder is thus the order of one thread, while the folders mix freely in the
// running handler.
TEST(CloudifyMessageHandlerTest, MessagesFromManyThreadsAllArriveWithTheLastProgressOfEach) {
    constexpr int kThreads = 4;
    constexpr int kProgress = 200;
    QStringList folders;
    for (int t = 0; t < kThreads; ++t) folders.append(QStringLiteral("folder-%1").arg(t));
    test::CloudifySignals seen(folders);
    CloudifyMessageQHandler& handler = keptHandler();
    handler.start();
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([&handler, t] {
            const QString uuid = QStringLiteral("folder-%1").arg(t);
            for (int i = 1; i <= kProgress; ++i) {
                handler.push(
                    {CoreInterface::CloudifyProgress, test::folderArguments(uuid, QString::number(i))});
            }
            handler.push({CoreInterface::CloudifyDone, test::folderArguments(uuid)});
        });
    }
    for (std::thread& poster : posters) poster.join();

    // Each folder's done follows its last progress, which says all was sent.
    ASSERT_TRUE(test::processEventsUntil([&] {
        int done = 0;
        for (const auto& emission : seen.emissions()) done += emission.state == CoreInterface::CloudifyDone;
        return done == kThreads;
    }));
    for (int t = 0; t < kThreads; ++t) {
        const QString uuid = QStringLiteral("folder-%1").arg(t);
        QString lastProgress;
        bool done = false;
        for (const auto& emission : seen.emissions()) {
            if (emission.arguments.value("uuid") != uuid) continue;
            if (emission.state == CoreInterface::CloudifyDone) {
                done = true;
            } else {
                // The done is the last push of its thread, so a progress seen after it would mean
                // that the handler had carried an older message past it.
                EXPECT_FALSE(done) << "progress of " << uuid.toStdString() << " after its done";
                lastProgress = emission.arguments.value("sentBytes");
            }
        }
        // Which of the values between are seen depends on the cycles, but the last one, 200, may
        // not be lost to coalescing.
        EXPECT_EQ(lastProgress, QString::number(kProgress)) << uuid.toStdString();
    }
    // Coalesced: far fewer seen than messages.
    EXPECT_LT(seen.emissions().size(), kThreads * kProgress);
    handler.stop();
    ASSERT_TRUE(handler.wait(QDeadlineTimer(30000)));
}

TEST(QueueTest, ABoundedQueueHoldsAPushUntilAPopMakesRoom) {
    Queue<int> queue(2);
    queue.push(1);
    queue.push(2);
    std::atomic<bool> pushed{false};
    std::thread producer([&] {
        queue.push(3);
        pushed = true;
    });
    // Gives the producer time to reach its push. A producer that is slow to start can only let the
    // check below pass, not fail it.
    QThread::msleep(200);
    EXPECT_FALSE(pushed.load());
    EXPECT_EQ(queue.pop(), 1);
    // The join comes before the flag is read, so the third push has surely returned. The pop took
    // 1, which leaves 2 and 3 in the queue.
    producer.join();
    EXPECT_TRUE(pushed.load());
    EXPECT_EQ(queue.size(), 2);
    EXPECT_EQ(queue.pop(), 2);
    EXPECT_EQ(queue.pop(), 3);
}

// One queue serves all 200 rounds, so a value lost or left over in one round would show in the
// next. The start value -1 is never pushed and tells an unset result from round 0.
TEST(QueueTest, APopOnAnEmptyQueueWaitsForTheNextPush) {
    Queue<int> queue;
    for (int round = 0; round < 200; ++round) {
        std::atomic<int> popped{-1};
        std::thread consumer([&] { popped = queue.pop(); });
        // Sometimes before the consumer waits, sometimes after.
        if (round % 2 == 1) QThread::usleep(200);
        queue.push(round);
        consumer.join();
        ASSERT_EQ(popped.load(), round);
    }
    EXPECT_EQ(queue.size(), 0);
}

}  // namespace
}  // namespace nimbora
