/*
 * Runs the demo account's sign-in on a worker thread, so that the GUI thread does not wait for the
 * service. tryAutoLogin starts the worker, which leaves its result in outcome_ under the mutex and
 * emits signInEnded; the queued connection brings finish to the GUI thread, where the result is
 * published as loginStatus. The account calls go through CoreInterface, with strings converted on
 * the way and results turned back into the core's codes.
 */
#include "gui/shell/DemoLoginWindow.h"

#include <utility>

#include "gui/bridge/CoreInterface.h"
#include "gui/bridge/GuiLog.h"
#include "gui/bridge/LoginCredentials.h"
#include "gui/bridge/RegistrationInfo.h"

namespace nimbora {
namespace {

// The core's code of an account result: the core's codes 0 to 4 are the results' values, its
// refusal (5) became the authentication failure; anything else was no code of the core's.
int coreCodeOf(NimboraConstants::AuthResults result) {
    if (result >= NimboraConstants::AuthSuccess && result <= NimboraConstants::AuthNetworkError)
        return result;
    return result == NimboraConstants::AuthFailure ? 5 : -1;
}

class BridgeDemoAccountCalls : public DemoAccountCalls {
  public:
    int registerUser(const DemoAccount& account) override {
        RegistrationInfo info;
        info.email = QString::fromStdString(account.email);
        info.password = QString::fromStdString(account.password);
        info.firstName = QString::fromStdString(account.firstName);
        info.lastName = QString::fromStdString(account.lastName);
        info.question1 = account.question1;
        info.question2 = account.question2;
        info.answer1 = QString::fromStdString(account.answer1);
        info.answer2 = QString::fromStdString(account.answer2);
        return coreCodeOf(CoreInterface::instance()->registerUser(info));
    }
    std::string hashPassword(const std::string& password, const std::string& email) override {
        return CoreInterface::instance()
            ->hashPassword(QString::fromStdString(password), QString::fromStdString(email))
            .toStdString();
    }
    int signIn(const std::string& email, const std::string& passwordHash) override {
        LoginCredentials credentials;
        credentials.email = QString::fromStdString(email);
        credentials.passwordHash = QString::fromStdString(passwordHash);
        return coreCodeOf(CoreInterface::instance()->signIn(credentials));
    }
};

}  // namespace

std::unique_ptr<DemoAccountCalls> bridgeDemoAccountCalls() {
    return std::make_unique<BridgeDemoAccountCalls>();
}

DemoLoginWindow::DemoLoginWindow(std::unique_ptr<DemoAccountCalls> calls, std::filesystem::path accountFile,
                                 QObject* parent)
    : LoginWindow(parent), calls_(std::move(calls)), accountFile_(std::move(accountFile)) {
    connect(this, &DemoLoginWindow::signInEnded, this, &DemoLoginWindow::finish, Qt::QueuedConnection);
}

DemoLoginWindow::~DemoLoginWindow() {
    // The worker uses calls_, accountFile_ and outcome_, so it must end before the members are
    // destroyed; a joinable std::thread would also terminate the program when destroyed.
    if (worker_.joinable()) worker_.join();
}

bool DemoLoginWindow::tryAutoLogin() {
    if (running_) return true;
    // An earlier worker stays joinable after finish has cleared running_, and assigning a new
    // thread over it would terminate the program.
    if (worker_.joinable()) worker_.join();
    // Set before the signal, so that a slot calling back into this method gets true and starts no
    // second worker.
    running_ = true;
    emit loginAttemptSignal(false);
    worker_ = std::thread([this] {
        DemoSignIn outcome = signInDemoAccount(*calls_, accountFile_);
        {
            const std::lock_guard lock(outcomeMutex_);
            outcome_ = std::move(outcome);
        }
        emit signInEnded();
    });
    return true;
}

void DemoLoginWindow::showPage(int /*page*/) {
    tryAutoLogin();
}

void DemoLoginWindow::finish() {
    DemoSignIn outcome;
    {
        const std::lock_guard lock(outcomeMutex_);
        outcome = outcome_;
    }
    // Cleared, and problem_ filled, before loginStatus is emitted: a slot may then read the reason
    // or start the next sign-in at once.
    running_ = false;
    problem_ = QString::fromStdString(outcome.problem);
    if (outcome.signedIn) {
        logInfo(LogCategory::Gui) << "DemoLoginWindow: signed in as " << outcome.email;
    } else {
        logWarning(LogCategory::Gui) << "DemoLoginWindow: no sign-in: " << outcome.problem;
    }
    emit loginStatus(outcome.signedIn);
}

}  // namespace nimbora
