/*
 * Collects the two security questions, their answers and the licence consent, and starts the
 * sign-up. Two flags govern the page: checkCompletion sets complete_ after each change,
 * setControlsEnabled sets busy_, and the sign-up button is enabled only when the page is complete
 * and not busy. onSignupButton makes the page busy and emits signupAttemptSignal; the page stays
 * so until onSignupResponse or another call of setControlsEnabled(true).
 */
#include "gui/account/AuthRegisterQuestions.h"

#include <QKeyEvent>
#include <QMovie>

#include "gui/account/AuthPageBusy.h"
#include "gui/account/AuthPageLooks.h"
#include "gui/account/AuthResultText.h"
#include "gui/shell/ShellParts.h"
#include "gui/shell/StyledBackground.h"
#include "ui_AuthRegisterQuestions.h"

namespace nimbora {
namespace {

// The boxes' last entry; the service's list has no question 7, so entries past 6 send one more.
constexpr int kLastQuestionIndex = 11;
constexpr int kLastUnshiftedIndex = 6;

}  // namespace

AuthRegisterQuestions::AuthRegisterQuestions(const ShellContext& context, QWidget* parent)
    : QWidget(parent),
      context_(context),
      ui_(new Ui::AuthRegisterQuestions),
      loadingAnim_(new QMovie(QString::fromLatin1(AuthPage::kLoadingAnimation))),
      checkMark_(QString::fromLatin1(AuthPage::kCheckMark)),
      failMark_(QString::fromLatin1(AuthPage::kFailMark)) {
    ui_->setupUi(this);
    ui_->loadingAnimLabel->setMovie(loadingAnim_);
    ui_->loadingAnimLabel->hide();
    ui_->signupStatusLabel->hide();
    // complete_ and the button change together in checkCompletion, which first runs when a box, an
    // answer or the consent changes.
    ui_->signupButton->setEnabled(false);

    connect(ui_->backButton, &QPushButton::clicked, this, &AuthRegisterQuestions::onBackButton);
    connect(ui_->signupButton, &QPushButton::clicked, this, &AuthRegisterQuestions::onSignupButton);
    connect(ui_->eulaButton, &QPushButton::clicked, this, &AuthRegisterQuestions::onEulaButton);
    connect(ui_->question1Box, &QComboBox::currentIndexChanged, this,
            &AuthRegisterQuestions::checkCompletion);
    connect(ui_->question2Box, &QComboBox::currentIndexChanged, this,
            &AuthRegisterQuestions::checkCompletion);
    connect(ui_->answer1Field, &QLineEdit::textChanged, this, &AuthRegisterQuestions::checkCompletion);
    connect(ui_->answer2Field, &QLineEdit::textChanged, this, &AuthRegisterQuestions::checkCompletion);
    connect(ui_->eulaCheckBox, &QCheckBox::stateChanged, this, &AuthRegisterQuestions::checkCompletion);
}

AuthRegisterQuestions::~AuthRegisterQuestions() {
    // Only the struct of pointers is freed here; the widgets are children of the page. The movie
    // has no parent and the label does not own it, hence the second delete.
    delete ui_;
    delete loadingAnim_;
}

// Turns a box entry into the service's number: 6 stays 6, 7 becomes 8 and 11 becomes 12. Entry 0,
// the -1 of a box without a selection and anything past 11 give 0, meaning no question.
int AuthRegisterQuestions::questionNumber(int index) {
    if (index <= 0 || index > kLastQuestionIndex) return 0;
    return index > kLastUnshiftedIndex ? index + 1 : index;
}

// Fills only the questions and answers; the address, password and names come from getSignupInfo of
// the first page, and the two sets of fields do not overlap.
RegistrationInfo AuthRegisterQuestions::getSignupAnswers() const {
    RegistrationInfo info;
    info.question1 = questionNumber(ui_->question1Box->currentIndex());
    info.question2 = questionNumber(ui_->question2Box->currentIndex());
    info.answer1 = ui_->answer1Field->text();
    info.answer2 = ui_->answer2Field->text();
    return info;
}

void AuthRegisterQuestions::setControlsEnabled(bool enable) {
    // Remembered so that a checkCompletion during a running sign-up cannot enable the button
    // again.
    busy_ = !enable;
    ui_->question1Box->setEnabled(enable);
    ui_->question2Box->setEnabled(enable);
    ui_->answer1Field->setEnabled(enable);
    ui_->answer2Field->setEnabled(enable);
    ui_->eulaCheckBox->setEnabled(enable);
    ui_->backButton->setEnabled(enable);
    // Never enabled for an incomplete page, whoever enables the page.
    ui_->signupButton->setEnabled(enable && complete_);
    // The two question boxes are not passed on, so they are disabled but keep their cursor.
    AuthPage::showBusy(!enable, {ui_->answer1Field, ui_->answer2Field},
                       {ui_->eulaCheckBox, ui_->backButton, ui_->signupButton}, *loadingAnim_,
                       *ui_->loadingAnimLabel);
}

void AuthRegisterQuestions::onBackButton() {
    emit changeWidget(1);
}

void AuthRegisterQuestions::onSignupButton() {
    // Busy (a sign-up is on its way) or incomplete: "Sign up!" is disabled, and so is this.
    if (busy_ || !complete_) return;
    ui_->signupStatusLabel->hide();
    // Must come before the signal: if a slot answers at once through onSignupResponse, the page
    // ends up ready, whereas the reverse order would leave it busy after the answer.
    setControlsEnabled(false);
    emit signupAttemptSignal();
}

void AuthRegisterQuestions::onEulaButton() {
    context_.openUrl(NimboraConstants::webAddress(NimboraConstants::kLicenceAgreement));
}

// Compares positions in the boxes and counts only chosen entries: 3 and 3 clash, while 0 and 0
// return true, and it is checkCompletion that rejects those. It also owns the status text, so a
// call without a clash erases any earlier result shown there.
bool AuthRegisterQuestions::checkQuestionsDiffer() {
    const int first = ui_->question1Box->currentIndex();
    const int second = ui_->question2Box->currentIndex();
    if (first > 0 && second > 0 && first == second) {
        ui_->signupStatusLabel->setText(tr("Please pick two different questions!"));
        ui_->signupStatusLabel->show();
        ui_->verifyQuestion1Label->setPixmap(failMark_);
        ui_->verifyQuestion2Label->setPixmap(failMark_);
        return false;
    }
    ui_->signupStatusLabel->clear();
    ui_->signupStatusLabel->hide();
    return true;
}

void AuthRegisterQuestions::checkCompletion() {
    // Cleared first because checkQuestionsDiffer only sets fail marks and never removes them.
    ui_->verifyQuestion1Label->setPixmap(noMark_);
    ui_->verifyQuestion2Label->setPixmap(noMark_);
    ui_->signupStatusLabel->clear();

    // Also covers an answer typed before its question is chosen, a case markAnswer passes over
    // without touching the result.
    bool complete = ui_->question1Box->currentIndex() > 0 && ui_->question2Box->currentIndex() > 0;
    const bool questionsDiffer = checkQuestionsDiffer();
    if (!questionsDiffer) complete = false;

    // An answer is marked only once its question is chosen; until then its mark stays as it was.
    const auto markAnswer = [&](QLineEdit* answer, QComboBox* question, QLabel* mark) {
        // Two equal questions clear the marks of both answers, even if both are filled in.
        if (answer->text().isEmpty() || !questionsDiffer) {
            mark->setPixmap(noMark_);
            complete = false;
        } else if (question->currentIndex() > 0) {
            mark->setPixmap(checkMark_);
        }
    };
    markAnswer(ui_->answer1Field, ui_->question1Box, ui_->verifyAnswer1Label);
    markAnswer(ui_->answer2Field, ui_->question2Box, ui_->verifyAnswer2Label);

    if (!ui_->eulaCheckBox->isChecked()) complete = false;

    // Kept for setControlsEnabled, which needs the verdict when the page becomes ready again
    // without a new check.
    complete_ = complete;
    ui_->signupButton->setEnabled(complete && !busy_);
}

void AuthRegisterQuestions::onSignupResponse(NimboraConstants::AuthResults result) {
    // Makes the button usable again after a success as well as a failure, since complete_ has not
    // changed.
    setControlsEnabled(true);
    const QString text =
        authResultText(result, staticMetaObject.className(), QT_TR_NOOP("Registration success!"));
    ui_->signupStatusLabel->setText(text);
    ui_->signupStatusLabel->show();
    ui_->loadingAnimLabel->hide();
}

void AuthRegisterQuestions::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Only the status text goes; the choices, answers, marks and complete_ survive a visit to
    // another page.
    ui_->signupStatusLabel->clear();
    ui_->signupStatusLabel->hide();
}

void AuthRegisterQuestions::keyPressEvent(QKeyEvent* event) {
    if (event->key() != Qt::Key_Return) {
        QWidget::keyPressEvent(event);
        return;
    }
    // While a sign-up is on its way the key changes nothing.
    if (!busy_) checkCompletion();
    // checkCompletion has just refreshed the button and erased the text of an earlier attempt, so
    // Return can retry after a failure.
    if (!busy_ && ui_->signupButton->isEnabled()) {
        onSignupButton();
    } else {
        // Key events arrive accepted, so this is needed for the parent to see the key.
        event->ignore();
    }
}

void AuthRegisterQuestions::paintEvent(QPaintEvent* /*event*/) {
    // The style sheet's background of a plain QWidget subclass is drawn only on request.
    paintStyledBackground(*this);
}

}  // namespace nimbora
