#include "gui/bridge/TaskResponseHandler.h"

#include <memory>

#include "core/runtime/Log.h"

namespace nimbora {

TaskResponseHandler* TaskResponseHandler::instance() {
    static TaskResponseHandler* const handler = new TaskResponseHandler;
    return handler;
}

void TaskResponseHandler::post(TaskResponse* response) {
    {
        const std::lock_guard lock(mutex_);
        responses_.push_back(response);
    }
    posted_.notify_all();
}

void TaskResponseHandler::dispatch(const TaskResponse& response) {
    const auto result = static_cast<NimboraConstants::AuthResults>(response.result());
    switch (response.kind()) {
        case TaskResponse::Login:
            logInfo() << "Login Response result=" << response.result();
            emit loginStatus(result);
            break;
        case TaskResponse::SignIn:
            logInfo() << "Signin Response result=" << response.result();
            emit registerStatus(result);
            break;
        default:
            break;  // a kind no one listens for
    }
}

void TaskResponseHandler::run() {
    logInfo() << "TaskResponseHandler::run() started...";
    for (;;) {
        std::unique_ptr<TaskResponse> response;
        {
            std::unique_lock lock(mutex_);
            posted_.wait(lock, [this] { return !responses_.empty(); });
            response.reset(responses_.front());
            responses_.pop_front();
        }
        dispatch(*response);
    }
}

}  // namespace nimbora
