/*
 * Runs the login page from typed fields to a request for login. attemptToLogin checks both fields,
 * makes the page busy and asks the shared hasher for a hash; onBCryptFound matches the answer by
 * ticket and emits loginAttemptSignal; onLoginResponse makes the page ready again and shows the
 * result. The enabled state of the login button doubles as the busy flag, so every change of it
 * has to go through setControlsEnabled. pending_ holds the one request whose answer is still
 * awaited.
 */
#include "gui/account/AuthLogin.h"

#include <QKeyEvent>
#include <QMovie>

#include "gui/account/AuthPageBusy.h"
#include "gui/account/AuthPageLooks.h"
#include "gui/account/AuthResultText.h"
#include "gui/account/RememberedLogin.h"
#include "gui/bridge/GuiLog.h"
#include "gui/bridge/TextHelpers.h"
#include "gui/shell/GuiSettings.h"
#include "gui/shell/ShellParts.h"
#include "gui/shell/StyledBackground.h"
#include "ui_AuthLogin.h"

namespace nimbora {
namespace {}  // namespace

AuthLogin::AuthLogin(const ShellContext& context, PasswordHasher& hasher, StoredLogin& store, QWidget* parent)
    : QWidget(parent),
      context_(context),
      hasher_(hasher),
      store_(store),
      ui_(new Ui::AuthLogin),
      loadingAnim_(new QMovie(QString::fromLatin1(AuthPage::kLoadingAnimation))) {
    ui_->setupUi(this);
    ui_->loadingAnimLabel->setMovie(loadingAnim_);
    ui_->loadingAnimLabel->hide();
    ui_->loginStatusLabel->hide();
    ui_->loginButton->setFocusPolicy(Qt::StrongFocus);

    connect(ui_->loginButton, &QPushButton::clicked, this, &AuthLogin::attemptToLogin);
    connect(ui_->signupButton, &QPushButton::clicked, this, &AuthLogin::onRegisterButton);
    connect(ui_->forgotPWButton, &QPushButton::clicked, this, &AuthLogin::recoverPW);
    connect(ui_->autoLoginCheckbox, &QCheckBox::stateChanged, this, &AuthLogin::onAutoLoginCheckBox);
    // Setting a field from code also emits textChanged, so fillAutoLoginDetails clears old marks
    // and status text through these two connections as well.
    connect(ui_->pwField, &QLineEdit::textChanged, this, &AuthLogin::clearResponses);
    connect(ui_->emailField, &QLineEdit::textChanged, this, &AuthLogin::clearResponses);
    connect(ui_->facebookButton, &QPushButton::clicked, this, &AuthLogin::onFacebookButtonClicked);
    connect(ui_->twitterButton, &QPushButton::clicked, this, &AuthLogin::onTwitterButtonClicked);
    connect(&hasher_, &PasswordHasher::hashed, this, &AuthLogin::onBCryptFound);
}

AuthLogin::~AuthLogin() {
    // Frees only the struct of pointers; the widgets it points to are children of the page and go
    // with it. The movie has no parent, and QLabel::setMovie does not take ownership, so it is
    // deleted here too.
    delete ui_;
    delete loadingAnim_;
}

// Both fields are checked before anything is decided, so both marks can show at once. A valid
// address with "abcde" (5 < 6) gives the password text; a bad address with "abcde" gives the
// combined text; a bad address with "abcdef" keeps the address text. An empty message at the end
// means both passed.
void AuthLogin::attemptToLogin() {
    // Busy: the hash of the last attempt is on its way (Return still reaches a busy page).
    if (!ui_->loginButton->isEnabled()) return;

    ui_->loginStatusLabel->hide();
    QString message;
    const QString email = ui_->emailField->text();
    const QString password = ui_->pwField->text();
    const QPixmap failMark(QString::fromLatin1(AuthPage::kFailMark));

    if (!isValidEmail(email)) {
        ui_->emailCheckLabel->setPixmap(failMark);
        ui_->emailCheckLabel->show();
        message = tr("Invalid email address");
    }
    if (password.size() < AuthPage::kMinimumPasswordLength) {
        ui_->pwCheckLabel->setPixmap(failMark);
        ui_->pwCheckLabel->show();
        message = message.isEmpty() ? tr("Please type in a valid password (at least 6 chars)!")
                                    : tr("Please type in a valid email and/or password!");
    }

    if (message.isEmpty()) {
        setControlsEnabled(false);
        // The address is an input of the hash, so the copy kept beside the ticket must be the one
        // sent later. The field itself may differ by then: being disabled stops the user, but not
        // setText from code.
        pending_ = PendingHash{hasher_.hash(password, email), email};
        return;
    }
    ui_->loginStatusLabel->setText(message);
    ui_->loginStatusLabel->show();
}

void AuthLogin::onBCryptFound(quint64 ticket, const QString& passwordHash) {
    // The worker also answers the conversions' and the social poller's requests.
    if (!pending_ || pending_->ticket != ticket) return;
    const QString email = pending_->email;
    // Cleared before the signal, since a slot may run at once: a new request made from there would
    // otherwise be wiped out afterwards. The page stays busy until onLoginResponse.
    pending_.reset();
    emit loginAttemptSignal(email, passwordHash, QString());
}

void AuthLogin::setControlsEnabled(bool enable) {
    const std::initializer_list<QWidget*> textFields = {ui_->emailField, ui_->pwField};
    const std::initializer_list<QWidget*> buttons = {ui_->autoLoginCheckbox, ui_->loginButton,
                                                     ui_->facebookButton,    ui_->twitterButton,
                                                     ui_->forgotPWButton,    ui_->signupButton};
    for (QWidget* input : textFields) input->setEnabled(enable);
    for (QWidget* input : buttons) input->setEnabled(enable);
    AuthPage::showBusy(!enable, textFields, buttons, *loadingAnim_, *ui_->loadingAnimLabel);
}

void AuthLogin::onLoginResponse(NimboraConstants::AuthResults result) {
    setControlsEnabled(true);
    // QT_TR_NOOP only marks the text for translation and passes it on untranslated, together with
    // the class name.
    const QString text = authResultText(result, staticMetaObject.className(), QT_TR_NOOP("Login success"));
    ui_->loginStatusLabel->setText(text);
    ui_->loginStatusLabel->show();
    ui_->loadingAnimLabel->hide();
}

void AuthLogin::fillAutoLoginDetails(const QString& email, const QString& pw) {
    ui_->emailField->setText(email);
    ui_->pwField->setText(pw);
    // Writes "RememberLogin" through onAutoLoginCheckBox only if the box was unticked; a box
    // already ticked emits no stateChanged.
    ui_->autoLoginCheckbox->setChecked(true);
}

void AuthLogin::onAutoLoginCheckBox() {
    const bool remember = ui_->autoLoginCheckbox->isChecked();
    // Written before the stored login is deleted, so the setting already reads 0 even when the
    // keyring fails to answer below.
    GuiSettings::writeInt(QString::fromLatin1(NimboraConstants::kRememberLogin), remember ? 1 : 0);
    // Not remembering any more: the login kept for the automatic login goes as well.
    if (!remember && !RememberedLogin::forget(store_)) {
        logWarning(LogCategory::Gui)
            << "AuthLogin::onAutoLoginCheckBox The keyring did not answer; a login it holds may remain";
    }
}

void AuthLogin::clearResponses() {
    ui_->emailCheckLabel->hide();
    ui_->pwCheckLabel->hide();
    ui_->loginStatusLabel->clear();
    ui_->loginStatusLabel->hide();
}

void AuthLogin::recoverPW() {
    context_.openUrl(NimboraConstants::webAddress(NimboraConstants::kPasswordReset));
}

void AuthLogin::onRegisterButton() {
    emit changeWidget(1);
}

void AuthLogin::onFacebookButtonClicked() {
    emit socialButtonClickedSignal(QStringLiteral("facebook"));
}

void AuthLogin::onTwitterButtonClicked() {
    emit socialButtonClickedSignal(QStringLiteral("twitter"));
}

void AuthLogin::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    ui_->loginButton->setFocus();
    // Wipes the status text on each show, so a result meant to be read has to be set after the
    // page is shown, not before.
    clearResponses();
}

void AuthLogin::keyPressEvent(QKeyEvent* event) {
    // The main keyboard's Return only; the keypad's Enter is left alone.
    if (event->key() == Qt::Key_Return) {
        attemptToLogin();
        // Skips the base class, which would ignore the event and so pass the key on to the parent.
        return;
    }
    QWidget::keyPressEvent(event);
}

void AuthLogin::paintEvent(QPaintEvent* /*event*/) {
    // The style sheet's background of a plain QWidget subclass is drawn only on request.
    paintStyledBackground(*this);
}

}  // namespace nimbora
