// The thread that turns the responses of tasks into signals: loginStatus, registerStatus and
// coreStateChange, which CoreInterface connects to its own. One per process, never destroyed; the
// program starts its thread once, and its loop runs until the process ends.
#pragma once

#include <QString>
#include <QThread>

#include "gui/bridge/AuthResults.h"
#include "gui/bridge/CoreInterface.h"
#include "gui/bridge/Queue.h"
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
    // Only loginStatus, registerStatus and coreStateChange are ever emitted.
    void connectionQualityChanged(nimbora::CoreInterface::ConnectionQuality quality);
    void mountedFSListChanged(nimbora::CoreInterface::MountedFileSystems folders);
    void synchStatusChanged(bool active);
    void alertMessage(QString message);
    void loginStatus(nimbora::NimboraConstants::AuthResults result);
    void registerStatus(nimbora::NimboraConstants::AuthResults result);
    void coreStateChange(nimbora::CoreInterface::CoreState state,
                         nimbora::CoreInterface::CoreStateCallBackArguments arguments);

  protected:
    // Takes each posted response in turn, dispatches and deletes it; never returns.
    void run() override;

  private:
    TaskResponseHandler() = default;

    Queue<TaskResponse*> responses_{0};  // owns the responses it holds
};

}  // namespace nimbora
