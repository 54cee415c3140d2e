/*
 * Carries task results from the threads that post them to a single thread that announces them as
 * signals. post() appends to an unbounded queue, and run() takes the responses out in that order
 * and passes each to dispatch(), which picks the signal by kind. Ownership travels with the
 * pointer, from the poster through the queue to the loop.
 */
#include "gui/bridge/TaskResponseHandler.h"

#include <memory>

#include "core/runtime/Log.h"

namespace nimbora {

TaskResponseHandler* TaskResponseHandler::instance() {
    static TaskResponseHandler* const handler = new TaskResponseHandler;
    return handler;
}

// The response must be non-null and made with new, since run() dereferences and deletes it.
void TaskResponseHandler::post(TaskResponse* response) {
    responses_.push(response);
}

void TaskResponseHandler::dispatch(const TaskResponse& response) {
    switch (response.kind()) {
        case TaskResponse::Login:
            logInfo(LogCategory::Gui) << "Login Response result=" << response.result();
            emit loginStatus(static_cast<NimboraConstants::AuthResults>(response.result()));
            break;
        case TaskResponse::SignIn:
            logInfo(LogCategory::Gui) << "Signin Response result=" << response.result();
            emit registerStatus(static_cast<NimboraConstants::AuthResults>(response.result()));
            break;
        case TaskResponse::CoreState:
            // Only a CoreTaskResponse carries the state's arguments.
            if (const auto* core = dynamic_cast<const CoreTaskResponse*>(&response)) {
                emit coreStateChange(static_cast<CoreInterface::CoreState>(core->result()),
                                     core->arguments());
            }
            break;
        default:
            break;  // a kind no one listens for
    }
}

void TaskResponseHandler::run() {
    logInfo(LogCategory::Gui) << "TaskResponseHandler::run() started...";
    for (;;) {
        // Deleted at the end of each pass, so a slot must not keep a reference into it.
        const std::unique_ptr<TaskResponse> response(responses_.pop());
        dispatch(*response);
    }
}

}  // namespace nimbora
