// The account window: one top-level stack of the login page (0) and the two sign-up pages (1, 2),
// and the controller of every way into an account - the e-mail login, the social login through the
// browser (with its invisible poller), the sign-up, the automatic login at start from the
// remembered login, and the conversion of logins that older versions stored in the settings.
//
// The core does the login, the registration and the hashing; this window starts them and reacts
// to their results (CoreApi's loginStatus and registerStatus). Every hash comes from the one
// PasswordHasher it owns (shared with the login page and the poller), never from the GUI thread.
//
// A successful login is remembered (RememberedLogin: the e-mail in the settings, kind and hash in
// the StoredLogin) only while "RememberLogin" reads 1; a social login sets it to 1 first. The
// older settings keys "CurrentDeviceID2", "CurrentDeviceID3" and "CurrentDeviceID5" are removed as
// soon as they are read, whether or not they could be converted.
//
// Passwords, hashes, identifiers and deciphered stored values are never logged.
//
// Threads: the GUI thread only.
#pragma once

#include <QStackedWidget>
#include <QString>
#include <memory>
#include <optional>

#include "gui/account/PasswordHasher.h"
#include "gui/bridge/AuthResults.h"
#include "gui/shell/StoredLogin.h"

namespace Ui {
class AuthFramework;
}

namespace nimbora {

struct ShellContext;
class AuthLogin;
class AuthRegisterInfo;
class AuthRegisterQuestions;
class AuthSocial;

class AuthFramework : public QStackedWidget {
    Q_OBJECT

  public:
    // The pages, by their index in the stack (setAuthWidget, the pages' changeWidget).
    enum Page : int { LoginPage = 0, SignUpInfoPage = 1, SignUpQuestionsPage = 2 };

    // Hidden until a page is shown. `context` outlives the window.
    explicit AuthFramework(const ShellContext& context, QWidget* parent = nullptr);
    ~AuthFramework() override;

    AuthFramework(const AuthFramework&) = delete;
    AuthFramework& operator=(const AuthFramework&) = delete;

    // Once, right after creation: converts a login stored by an older version, or signs in with
    // the remembered login, without showing the window (it shows itself if that fails). False,
    // starting nothing, when it showed the login page instead.
    bool tryAutoLogin();
    // Selects the login page, shows and raises the window.
    void showLoginPage();

    // The parts, for the tests and the screenshots.
    AuthLogin* loginPage() const { return loginPage_; }
    AuthRegisterInfo* signUpInfoPage() const { return signUpInfoPage_; }
    AuthRegisterQuestions* signUpQuestionsPage() const { return signUpQuestionsPage_; }
    AuthSocial& socialPoller() const { return *socialPoller_; }
    StoredLogin& storedLogin() { return storedLogin_; }

  signals:
    // After each login: true once logged in (the window has closed), false after a failure (the
    // login page shows).
    void loginStatus(bool status);
    // Each time a login starts; always false.
    void loginAttemptSignal(bool retry);

  public slots:
    // Shows page 0, 1 or 2; any other value does nothing.
    void setAuthWidget(int authWidgetID);
    // Starts a login with the e-mail, the password hash and the social type ("" for an e-mail
    // login, "facebook", "twitter"). A login the core refuses to start fails as an unknown error.
    void login(const QString& email, const QString& password, const QString& socialType);
    // Registers the account of both sign-up pages.
    void signup();
    void onLoginStatus(NimboraConstants::AuthResults status);
    void onSignupStatus(NimboraConstants::AuthResults status);
    // Opens the service's login page in the browser and starts polling for its answer.
    void onSocialButtonClicked(const QString& service);
    // The social login failed before reaching the core: the login page shows.
    void onSocialError();

  private:
    // An older stored login waiting for its hash.
    struct Conversion {
        PasswordHasher::Ticket ticket = 0;
        QString email;
        QChar kind;  // '0' e-mail login, '1' facebook, '2' twitter
    };

    bool autoLogin();
    bool translateOldTPID();
    bool translateOldSocialID();
    bool translateOldAutoLogin();
    // Hashes an older stored login's password or identifier; the login goes on in onHashed.
    void startConversion(const QString& email, QChar kind, const QString& secret);
    void onHashed(quint64 ticket, const QString& hash);
    // Disables the login page, fills in the e-mail, ticks "Login Automatically" and logs in.
    void startAutoLogin(const QString& email, const QString& hash, const QString& socialType);
    void showSocialFailure(const QString& socialType);

    const ShellContext& context_;
    std::unique_ptr<Ui::AuthFramework> form_;
    PasswordHasher hasher_;
    StoredLogin storedLogin_;
    // Children of the stack; deleted first by the destructor, since they use the members above.
    AuthLogin* loginPage_ = nullptr;
    AuthRegisterInfo* signUpInfoPage_ = nullptr;
    AuthRegisterQuestions* signUpQuestionsPage_ = nullptr;
    std::unique_ptr<AuthSocial> socialPoller_;
    std::optional<Conversion> conversion_;
    // A sign-up's own login is under way and its result has not come yet.
    bool signupLoginPending_ = false;
};

}  // namespace nimbora
