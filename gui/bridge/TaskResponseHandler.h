// The thread that turns the responses of tasks into signals: loginStatus, registerStatus and
// coreStateChange, which CoreInterface connects to its own. One per process, never destroyed; the
// program starts its thread once, and its loop runs until the process ends.
#pragma once

#include <QThread>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "gui/bridge/AuthResults.h"
#include "gui/bridge/TaskResponse.h"

namespace nimbora {

class TaskResponseHandler : public QThread {
    Q_OBJECT

  public:
    // The one handler, created on the first call.
    static TaskResponseHandler* instance();

    // Queues `response` for the handler's thread and returns at once; the handler deletes it
    // after its dispatch.
    void post(TaskResponse* response);

    // Emits the signal of the response's kind: loginStatus for a login, registerStatus for a
    // registration, coreStateChange for a core state; nothing for any other kind.
    void dispatch(const TaskResponse& response);

  signals:
    void loginStatus(nimbora::NimboraConstants::AuthResults result);
    void registerStatus(nimbora::NimboraConstants::AuthResults result);

  protected:
    // Takes each posted response in turn, dispatches and deletes it; never returns.
    void run() override;

  private:
    TaskResponseHandler() = default;

    std::mutex mutex_;
    std::condition_variable posted_;       // with mutex_; signalled for each post
    std::deque<TaskResponse*> responses_;  // guarded by mutex_; owned until dispatched
};

}  // namespace nimbora
