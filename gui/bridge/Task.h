// Work the GUI must not do on its own thread (a login, a registration, a command of the local
// channel) runs as a task on Qt's global thread pool, which deletes the task when its run returns.
#pragma once

#include <QRunnable>
#include <QString>
#include <QStringList>

#include "gui/bridge/LoginCredentials.h"
#include "gui/bridge/RegistrationInfo.h"

namespace nimbora {

class Task : public QRunnable {
  public:
    enum Kind : int { Login = 0, SignIn = 1, Background = 4 };

    explicit Task(int kind) : kind_(kind) {}
    ~Task() override = default;

    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;

    // Runs the task on the calling thread.
    virtual void start() { run(); }

    int kind() const { return kind_; }

  private:
    int kind_;
};

// A task that runs on the global thread pool. The commands of the local channel that it carries
// (a command word and its arguments) are the application shell's.
class BackgroundTask : public Task {
  public:
    explicit BackgroundTask(int kind) : Task(kind) {}

    // Queues the task on QThreadPool::globalInstance with priority 0 and returns at once; the pool
    // deletes it after its run.
    void start() override;

  protected:
    QString command_;
    QStringList arguments_;
};

// Signs in with a copy of the credentials it was made with (CoreInterface::signIn) and posts the
// result to the TaskResponseHandler as a LoginTaskResponse.
class LoginTask : public BackgroundTask {
  public:
    explicit LoginTask(const LoginCredentials& credentials)
        : BackgroundTask(Login), credentials_(credentials) {}

    void run() override;

  private:
    const LoginCredentials credentials_;
};

// Registers an account with a copy of the record it was made with (CoreInterface::registerUser).
// After a successful registration it stores the new account's credentials in the current user and
// starts a login with them; in every case it posts the registration result as a
// SignInTaskResponse.
class SignInTask : public BackgroundTask {
  public:
    explicit SignInTask(const RegistrationInfo& info) : BackgroundTask(SignIn), info_(info) {}

    void run() override;

  private:
    const RegistrationInfo info_;
};

}  // namespace nimbora
