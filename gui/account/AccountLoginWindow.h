// The account window (AuthFramework) as the program's start sees it: a LoginWindow, which the
// program gets from ShellParts::loginWindow through createLoginWindow.
//
// Threads: the GUI thread only.
#pragma once

#include <memory>

#include "gui/shell/LoginWindow.h"

namespace nimbora {

struct ShellContext;
class AuthFramework;

class AccountLoginWindow : public LoginWindow {
    Q_OBJECT

  public:
    // `context` outlives this object. The window is created hidden.
    explicit AccountLoginWindow(const ShellContext& context, QObject* parent = nullptr);
    ~AccountLoginWindow() override;

    AccountLoginWindow(const AccountLoginWindow&) = delete;
    AccountLoginWindow& operator=(const AccountLoginWindow&) = delete;

    // True when a sign-in (or the conversion of an older stored login that leads to one) started
    // without showing the window; false when the login page shows instead.
    bool tryAutoLogin() override;
    // The login page (LoginPage) or the first sign-up page (SignUpPage), shown and raised; another
    // value shows the window at its current page.
    void showPage(int page) override;
    void closeWindow() override;

    AuthFramework& window() const { return *window_; }

  private:
    std::unique_ptr<AuthFramework> window_;
};

// The program's account window.
std::unique_ptr<LoginWindow> createLoginWindow(const ShellContext& context);

}  // namespace nimbora
