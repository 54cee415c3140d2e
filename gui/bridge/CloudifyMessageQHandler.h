// Coalesces the cloudify job messages (states 4 to 7) on their way to the GUI: of a folder's
// progress messages only the newest is kept, the other job messages queue in arrival order, and
// a thread of its own emits what it holds about 30 times a second. Core threads are never held
// up by the GUI's signal delivery: they only store or queue under the handler's mutex.
#pragma once

#include <QMap>
#include <QString>
#include <QThread>
#include <mutex>

#include "gui/bridge/CoreInterface.h"
#include "gui/bridge/Queue.h"

namespace nimbora {

class CloudifyMessageQHandler : public QThread {
    Q_OBJECT

  public:
    // The pause between two emission cycles.
    static constexpr unsigned long kCycleMicroseconds = 33333;

    CloudifyMessageQHandler() = default;

    // Core threads: a progress message replaces the one held for its folder ("uuid", "" when
    // absent); any other message queues behind every message handed over before.
    void push(const CoreInterface::CloudifyMessage& message);
    // Raises the stop flag; the thread ends at its next check, dropping what it still holds.
    // Returns at once.
    void stop();

  protected:
    // Each cycle: the progress messages held at its start in uuid order, then the messages queued
    // by then in order, each emitted as CoreInterface::cloudifyStateChange; then a pause of one
    // cycle.
    void run() override;

  private:
    std::mutex mutex_;  // guards latestProgress_, stopped_ and the hand-over into queue_
    QMap<QString, CoreInterface::CloudifyMessage> latestProgress_;
    Queue<CoreInterface::CloudifyMessage> queue_{0};  // this thread is its only consumer
    bool stopped_ = false;
};

}  // namespace nimbora
