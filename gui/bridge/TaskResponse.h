// The result of a task, posted from a pool thread to the TaskResponseHandler, which turns it into
// a signal on its own thread.
#pragma once

#include <QObject>

#include "gui/bridge/AuthResults.h"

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

}  // namespace nimbora
