/*
 * Adapts the account window to the LoginWindow interface by handing calls to an owned
 * AuthFramework and passing its two signals on as this object's own.
 */
#include "gui/account/AccountLoginWindow.h"

#include "gui/account/AuthFramework.h"

namespace nimbora {

AccountLoginWindow::AccountLoginWindow(const ShellContext& context, QObject* parent)
    : LoginWindow(parent), window_(std::make_unique<AuthFramework>(context)) {
    connect(window_.get(), &AuthFramework::loginStatus, this, &LoginWindow::loginStatus);
    connect(window_.get(), &AuthFramework::loginAttemptSignal, this, &LoginWindow::loginAttemptSignal);
}

// Defined here because the header only forward-declares AuthFramework, and the unique_ptr needs
// the complete type to delete it.
AccountLoginWindow::~AccountLoginWindow() = default;

bool AccountLoginWindow::tryAutoLogin() {
    return window_->tryAutoLogin();
}

void AccountLoginWindow::showPage(int page) {
    window_->setAuthWidget(page);
    window_->show();
    window_->raise();
}

void AccountLoginWindow::closeWindow() {
    window_->close();
}

std::unique_ptr<LoginWindow> createLoginWindow(const ShellContext& context) {
    return std::make_unique<AccountLoginWindow>(context);
}

}  // namespace nimbora
