// Work the GUI must not do on its own thread (a login, a registration, a command of the local
// channel) runs as a task on Qt's global thread pool, which deletes the task when its run returns.
#pragma once

#include <QRunnable>
#include <QString>
#include <QStringList>
#include <utility>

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

// A task that runs on the global thread pool. A command of the local channel travels in it as a
// command word and its arguments; what a command does is the application shell's (its run).
class BackgroundTask : public Task {
  public:
    // A task of `kind` without a command (a login, a registration).
    explicit BackgroundTask(int kind) : Task(kind) {}
    // A command with one argument, or with a list of them.
    BackgroundTask(QString command, QString argument)
        : Task(Background), command_(std::move(command)), arguments_{std::move(argument)} {}
    BackgroundTask(QString command, QStringList arguments)
        : Task(Background), command_(std::move(command)), arguments_(std::move(arguments)) {}

    // Queues the task on QThreadPool::globalInstance with priority 0 and returns at once; the pool
    // deletes it after its run.
    void start() override;

    const QString& command() const { return command_; }
    const QStringList& arguments() const { return arguments_; }

  private:
    const QString command_;
    const QStringList arguments_;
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
