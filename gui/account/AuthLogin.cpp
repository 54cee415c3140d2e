#include "gui/account/AuthLogin.h"

#include "gui/shell/ShellParts.h"

namespace nimbora {

AuthLogin::AuthLogin(const ShellContext& context, PasswordHasher& hasher, StoredLogin& store, QWidget* parent)
    : QWidget(parent),
      context_(context),
      hasher_(hasher),
      store_(store),
      ui_(nullptr),
      loadingAnim_(nullptr) {}

AuthLogin::~AuthLogin() = default;

void AuthLogin::setControlsEnabled(bool) {}
void AuthLogin::attemptToLogin() {}
void AuthLogin::onBCryptFound(quint64, const QString&) {}
void AuthLogin::onLoginResponse(NimboraConstants::AuthResults) {}
void AuthLogin::fillAutoLoginDetails(const QString&, const QString&) {}
void AuthLogin::onAutoLoginCheckBox() {}
void AuthLogin::clearResponses() {}
void AuthLogin::recoverPW() {}
void AuthLogin::onRegisterButton() {}
void AuthLogin::onFacebookButtonClicked() {}
void AuthLogin::onTwitterButtonClicked() {}
void AuthLogin::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
}
void AuthLogin::keyPressEvent(QKeyEvent* event) {
    QWidget::keyPressEvent(event);
}
void AuthLogin::paintEvent(QPaintEvent* event) {
    QWidget::paintEvent(event);
}

}  // namespace nimbora
