// The account window's login page: the e-mail address and the password, checked before anything
// is sent; the password's hash computed by the shared PasswordHasher (never on the GUI thread)
// while the page is busy; the social login buttons, the "Login Automatically" choice, the link to
// the password-reset page and the way to the sign-up pages; the text of a failed login.
//
// Only the hash leaves the page (loginAttemptSignal); the password goes nowhere but into the hash
// request, and neither is logged. The page keeps the ticket of its own hash request and ignores the
// hasher's answers to other requests (the conversions and the social poller share the worker).
//
// "Login Automatically" writes "RememberLogin" at every change: 1 when ticked; 0 when unticked,
// and then the remembered login (RememberedLogin::forget) is deleted as well. The box is not read
// from the settings: it starts unticked. GUI thread only.
#pragma once

#include <QString>
#include <QWidget>
#include <optional>

#include "gui/account/PasswordHasher.h"
#include "gui/shell/NimboraConstants.h"

class QKeyEvent;
class QMovie;
class QPaintEvent;
class QShowEvent;

namespace Ui {
class AuthLogin;
}

namespace nimbora {

class StoredLogin;
struct ShellContext;

class AuthLogin : public QWidget {
    Q_OBJECT

  public:
    // `context`, `hasher` and `store` outlive the page.
    AuthLogin(const ShellContext& context, PasswordHasher& hasher, StoredLogin& store,
              QWidget* parent = nullptr);
    ~AuthLogin() override;

    AuthLogin(const AuthLogin&) = delete;
    AuthLogin& operator=(const AuthLogin&) = delete;

    // Ready (true: inputs enabled, animation hidden) or busy (false: inputs disabled, the loading
    // animation running).
    void setControlsEnabled(bool enable);

  signals:
    // Another page of the account window: 1, the first sign-up page.
    void changeWidget(int authWidgetID);
    // Start the login: the e-mail, the password hash and an empty social type.
    void loginAttemptSignal(QString email, QString password, QString socialType);
    // "facebook" or "twitter".
    void socialButtonClickedSignal(QString service);

  public slots:
    // Checks both fields; when both are accepted, the page turns busy and the hash is requested.
    // Does nothing while the page is busy.
    void attemptToLogin();
    // The hasher's answer: for this page's pending request, hands e-mail and hash on.
    void onBCryptFound(quint64 ticket, const QString& passwordHash);
    // Ready again, with the text of `result` under the fields.
    void onLoginResponse(NimboraConstants::AuthResults result);
    // Fills the fields and ticks "Login Automatically" (the automatic login at start).
    void fillAutoLoginDetails(const QString& email, const QString& pw);
    void onAutoLoginCheckBox();
    // Hides the marks and the status text.
    void clearResponses();
    // Opens the password-reset page in the browser.
    void recoverPW();
    void onRegisterButton();
    void onFacebookButtonClicked();
    void onTwitterButtonClicked();

  protected:
    void showEvent(QShowEvent* event) override;
    // Return (not the keypad's Enter) does what LOGIN does.
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

  private:
    struct PendingHash {
        PasswordHasher::Ticket ticket;
        QString email;  // the address that was hashed
    };

    const ShellContext& context_;
    PasswordHasher& hasher_;
    StoredLogin& store_;
    Ui::AuthLogin* ui_;
    QMovie* loadingAnim_;  // owned
    std::optional<PendingHash> pending_;
};

}  // namespace nimbora
