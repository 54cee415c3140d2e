// The account window as the program's start sees it: it signs the user in, with the stored login
// without showing itself (tryAutoLogin) or through its pages, and tells the outcome. The program
// gets it from ShellParts; the GUI's tests hand out a fake.
//
// Threads: the GUI thread only; the signals are emitted there.
#pragma once

#include <QObject>

namespace nimbora {

class LoginWindow : public QObject {
    Q_OBJECT

  public:
    // The pages of showPage.
    enum Page : int { LoginPage = 0, SignUpPage = 1 };

    explicit LoginWindow(QObject* parent = nullptr) : QObject(parent) {}
    ~LoginWindow() override = default;

    // Starts a sign-in with what is stored, showing nothing; false, starting nothing, when there
    // is nothing to sign in with (the caller then shows a page).
    virtual bool tryAutoLogin() = 0;
    // Shows and raises the window at `page` (LoginPage or SignUpPage).
    virtual void showPage(int page) = 0;
    // Closes the window (after a successful sign-in); showPage opens it again.
    virtual void closeWindow() = 0;

  signals:
    // The outcome of each sign-in: true once the user is logged in.
    void loginStatus(bool loggedIn);
    // False when a sign-in attempt starts (the login actions wait); true when the user may try
    // again.
    void loginAttemptSignal(bool retry);
};

}  // namespace nimbora
