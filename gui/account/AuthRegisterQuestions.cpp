#include "gui/account/AuthRegisterQuestions.h"

#include "gui/shell/ShellParts.h"

namespace nimbora {

AuthRegisterQuestions::AuthRegisterQuestions(const ShellContext& context, QWidget* parent)
    : QWidget(parent), context_(context), ui_(nullptr), loadingAnim_(nullptr) {}
AuthRegisterQuestions::~AuthRegisterQuestions() = default;
int AuthRegisterQuestions::questionNumber(int index) {
    return index;
}
RegistrationInfo AuthRegisterQuestions::getSignupAnswers() const {
    return {};
}
void AuthRegisterQuestions::setControlsEnabled(bool) {}
void AuthRegisterQuestions::onBackButton() {}
void AuthRegisterQuestions::onSignupButton() {}
void AuthRegisterQuestions::onEulaButton() {}
void AuthRegisterQuestions::checkCompletion() {}
void AuthRegisterQuestions::onSignupResponse(NimboraConstants::AuthResults) {}
bool AuthRegisterQuestions::checkQuestionsDiffer() {
    return true;
}
void AuthRegisterQuestions::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
}
void AuthRegisterQuestions::keyPressEvent(QKeyEvent* event) {
    QWidget::keyPressEvent(event);
}
void AuthRegisterQuestions::paintEvent(QPaintEvent* event) {
    QWidget::paintEvent(event);
}

}  // namespace nimbora
