/*
 * Checks the first sign-up page as it is filled in and lets the user move on once it is complete.
 * Each edit of one of the six fields runs checkCompletion, which judges all rows afresh and stores
 * its verdict only in the enabled state of the next button. The Return key relies on that same
 * state, and getSignupInfo reads the fields as they are, without checking them.
 */
#include "gui/account/AuthRegisterInfo.h"

#include <QKeyEvent>

#include "gui/account/AuthPageLooks.h"
#include "gui/bridge/TextHelpers.h"
#include "gui/shell/StyledBackground.h"
#include "ui_AuthRegisterInfo.h"

namespace nimbora {
namespace {

// None stands for a row still to be filled in, Fail for an entry that was rejected; both keep the
// page incomplete.
enum class Mark { None, Check, Fail };

}  // namespace

AuthRegisterInfo::AuthRegisterInfo(QWidget* parent)
    : QWidget(parent),
      ui_(new Ui::AuthRegisterInfo),
      checkMark_(QString::fromLatin1(AuthPage::kCheckMark)),
      failMark_(QString::fromLatin1(AuthPage::kFailMark)) {
    ui_->setupUi(this);
    // Stays disabled until an edit runs checkCompletion, which is not called here.
    ui_->nextButton->setEnabled(false);
    ui_->nextButton->setFocusPolicy(Qt::StrongFocus);
    ui_->backButton->setFocusPolicy(Qt::StrongFocus);
    ui_->backButton->setFocus();

    connect(ui_->backButton, &QPushButton::clicked, this, &AuthRegisterInfo::onBackButton);
    connect(ui_->nextButton, &QPushButton::clicked, this, &AuthRegisterInfo::onNextButton);
    for (QLineEdit* field : {ui_->firstNameField, ui_->lastNameField, ui_->emailField, ui_->passwordField,
                             ui_->confirmPasswordField, ui_->computerNameField}) {
        connect(field, &QLineEdit::textChanged, this, &AuthRegisterInfo::checkCompletion);
    }
}

AuthRegisterInfo::~AuthRegisterInfo() {
    delete ui_;
}

RegistrationInfo AuthRegisterInfo::getSignupInfo() const {
    RegistrationInfo info;
    info.email = ui_->emailField->text();
    info.password = ui_->passwordField->text();
    info.firstName = ui_->firstNameField->text();
    info.lastName = ui_->lastNameField->text();
    return info;
}

void AuthRegisterInfo::onBackButton() {
    emit changeWidget(0);
}

void AuthRegisterInfo::onNextButton() {
    emit changeWidget(2);
}

void AuthRegisterInfo::checkCompletion() {
    // Starts true and can only turn false, so one bad row decides the result and the order of the
    // rows does not matter.
    bool complete = true;
    // Shows `mark` on `label`; a row without the check mark leaves the page incomplete.
    const auto markRow = [&](QLabel* label, Mark mark) {
        // noMark_ is a null pixmap, so setting it removes an earlier mark from the label.
        label->setPixmap(mark == Mark::Check ? checkMark_ : mark == Mark::Fail ? failMark_ : noMark_);
        if (mark != Mark::Check) complete = false;
    };

    // Both names share one mark: a first name alone shows nothing rather than a failure.
    const bool nameMissing = ui_->firstNameField->text().isEmpty() || ui_->lastNameField->text().isEmpty();
    markRow(ui_->verifyNameLabel, nameMissing ? Mark::None : Mark::Check);

    const QString email = ui_->emailField->text();
    markRow(ui_->verifyEmailLabel, email.isEmpty()       ? Mark::None
                                   : isValidEmail(email) ? Mark::Check
                                                         : Mark::Fail);

    const QString password = ui_->passwordField->text();
    markRow(ui_->verifyPWLabel, password.isEmpty()                                   ? Mark::None
                                : password.size() < AuthPage::kMinimumPasswordLength ? Mark::Fail
                                                                                     : Mark::Check);

    const QString confirmation = ui_->confirmPasswordField->text();
    // Equality alone is not enough: "abc" typed twice matches but is too short, so both rows show
    // the fail mark. With "abcdef" as the password, "abcde" fails and "abcdef" passes. Editing the
    // password later rechecks this row too.
    const bool confirmed =
        confirmation.size() >= AuthPage::kMinimumPasswordLength && confirmation == password;
    markRow(ui_->verifyConfirmPWLabel, confirmation.isEmpty() ? Mark::None
                                       : confirmed            ? Mark::Check
                                                              : Mark::Fail);

    markRow(ui_->verifyComputerNameLabel,
            ui_->computerNameField->text().isEmpty() ? Mark::None : Mark::Check);

    ui_->nextButton->setEnabled(complete);
}

void AuthRegisterInfo::keyPressEvent(QKeyEvent* event) {
    if (event->key() != Qt::Key_Return) {
        QWidget::keyPressEvent(event);
        return;
    }
    // Brings the button up to date before its state is used to decide.
    checkCompletion();
    if (ui_->nextButton->isEnabled()) {
        emit changeWidget(2);
    } else {
        event->ignore();
    }
}

void AuthRegisterInfo::paintEvent(QPaintEvent* /*event*/) {
    // The style sheet's background of a plain QWidget subclass is drawn only on request.
    paintStyledBackground(*this);
}

}  // namespace nimbora
