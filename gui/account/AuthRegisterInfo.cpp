#include "gui/account/AuthRegisterInfo.h"

namespace nimbora {

AuthRegisterInfo::AuthRegisterInfo(QWidget* parent) : QWidget(parent), ui_(nullptr) {}
AuthRegisterInfo::~AuthRegisterInfo() = default;
RegistrationInfo AuthRegisterInfo::getSignupInfo() const {
    return {};
}
void AuthRegisterInfo::onBackButton() {}
void AuthRegisterInfo::onNextButton() {}
void AuthRegisterInfo::checkCompletion() {}
void AuthRegisterInfo::keyPressEvent(QKeyEvent* event) {
    QWidget::keyPressEvent(event);
}
void AuthRegisterInfo::paintEvent(QPaintEvent* event) {
    QWidget::paintEvent(event);
}

}  // namespace nimbora
