// The process-wide logged-in flag on which worker threads wait before they talk to the server.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "core/runtime/GlobalShutdownListener.h"
#include "core/runtime/GlobalShutdownListenerRegistration.h"

namespace nimbora {

class LoginState final : public GlobalShutdownListener {
  public:
    LoginState() = default;
    LoginState(const LoginState&) = delete;
    LoginState& operator=(const LoginState&) = delete;

    // Sets the logged-in flag once (it is never cleared) and wakes every waiter.
    void setLoggedIn();

    // Waits up to `limit` (whole milliseconds, from the moment of the call) until someone is logged
    // in or the state is shut down. True only when logged in; a timeout or a shutdown without a
    // login gives false. Workers call it with 1 s in a loop, then check isShuttingDown.
    bool waitForLogin(std::chrono::microseconds limit);

    // Ends every wait for good; waitForLogin then returns at once.
    void shutdown() noexcept override;

  private:
    std::mutex mutex_;
    std::condition_variable changed_;  // with mutex_; broadcast when either flag is set
    bool loggedIn_ = false;            // guarded by mutex_
    bool shutdownRequested_ = false;   // guarded by mutex_
};

// The process-wide registration holding the one LoginState, created and entered in the
// process-wide shutdown registry on the first call. Callers reach the state through its get().
std::shared_ptr<GlobalShutdownListenerRegistration<LoginState>> loginStateRegistration();

}  // namespace nimbora
