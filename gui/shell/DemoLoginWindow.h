// The stand-in for the account window until it exists: it has no pages and signs the core in with
// the demo account of the core host (core/facade/host/DemoAccount.h), registering it on the first
// run. The sign-in runs on a thread of its own, since it waits for the service.
#pragma once

#include <QString>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "core/facade/host/DemoAccount.h"
#include "gui/shell/LoginWindow.h"

namespace nimbora {

class DemoLoginWindow : public LoginWindow {
    Q_OBJECT

  public:
    // `calls` reach the started core; `accountFile` is where the demo account is kept.
    DemoLoginWindow(std::unique_ptr<DemoAccountCalls> calls, std::filesystem::path accountFile,
                    QObject* parent = nullptr);
    // Waits for a sign-in that still runs.
    ~DemoLoginWindow() override;

    // Both start the demo sign-in (once at a time): loginAttemptSignal(false), then on the GUI
    // thread loginStatus with the outcome. Always true.
    bool tryAutoLogin() override;
    void showPage(int page) override;
    // The stand-in has no window.
    void closeWindow() override {}

    // Why the last sign-in failed; empty after a success.
    QString problem() const { return problem_; }

  signals:
    // Emitted on the sign-in's thread when it has ended; queued to finish() on the GUI thread.
    void signInEnded();

  private:
    void finish();

    std::unique_ptr<DemoAccountCalls> calls_;
    std::filesystem::path accountFile_;
    std::thread worker_;
    bool running_ = false;  // GUI thread
    QString problem_;       // GUI thread
    std::mutex outcomeMutex_;
    DemoSignIn outcome_;  // under outcomeMutex_: the last sign-in's, handed to the GUI thread
};

// The demo account's calls through the GUI's bridge (CoreInterface), for the program.
std::unique_ptr<DemoAccountCalls> bridgeDemoAccountCalls();

}  // namespace nimbora
