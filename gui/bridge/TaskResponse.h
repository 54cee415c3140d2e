// The result of a task, posted from a pool thread to the TaskResponseHandler, which turns it into
// a signal on its own thread.
#pragma once

#include <QObject>
#include <utility>

#include "gui/bridge/AuthResults.h"
#include "gui/bridge/CoreInterface.h"

namespace nimbora {

class TaskResponse : public QObject {
    Q_OBJECT

  public:
    enum Kind : int { Login = 0, SignIn = 1, CoreState = 3 };

    TaskResponse(int kind, int result) : kind_(kind), result_(result) {}

    int kind() const { return kind_; }
    int result() const { return result_; }

  private:
    const int kind_;
    const int result_;
};

// The result of a LoginTask.
class LoginTaskResponse : public TaskResponse {
  public:
    explicit LoginTaskResponse(NimboraConstants::AuthResults result) : TaskResponse(Login, result) {}
};

// The result of a SignInTask (a registration).
class SignInTaskResponse : public TaskResponse {
  public:
    explicit SignInTaskResponse(NimboraConstants::AuthResults result) : TaskResponse(SignIn, result) {}
};

// A core state to hand to the GUI thread as coreStateChange.
class CoreTaskResponse : public TaskResponse {
  public:
    CoreTaskResponse(CoreInterface::CoreState state, CoreInterface::CoreStateCallBackArguments arguments)
        : TaskResponse(CoreState, state), arguments_(std::move(arguments)) {}

    const CoreInterface::CoreStateCallBackArguments& arguments() const { return arguments_; }

  private:
    const CoreInterface::CoreStateCallBackArguments arguments_;
};

}  // namespace nimbora
