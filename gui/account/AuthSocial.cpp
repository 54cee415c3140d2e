#include "gui/account/AuthSocial.h"

#include "gui/shell/ShellParts.h"
#include "gui/shell/WebRequests.h"

namespace nimbora {

AuthSocial::AuthSocial(const ShellContext& context, PasswordHasher& hasher, QObject* parent)
    : QObject(parent), context_(context), hasher_(hasher), web_(std::make_unique<WebRequests>()) {
    pollTimer_.setSingleShot(true);
}

AuthSocial::~AuthSocial() = default;

void AuthSocial::startPolling(const QString& service, const QString& clientId) {
    service_ = service;
    clientId_ = clientId;
}

void AuthSocial::setGiveUpAfter(std::chrono::milliseconds giveUpAfter) {
    giveUpAfter_ = giveUpAfter;
}

void AuthSocial::setPollInterval(std::chrono::milliseconds interval) {
    pollInterval_ = interval;
}

bool AuthSocial::isPolling() const {
    return state_ != State::Idle;
}

void AuthSocial::loadAuthURL() {}
void AuthSocial::onGetReply(QNetworkReply*) {}
void AuthSocial::onSslErrors(QNetworkReply*, const QList<QSslError>&) {}
void AuthSocial::onHashed(quint64, const QString&) {}
void AuthSocial::send(const QUrl&) {}
void AuthSocial::followRedirect(QNetworkReply*) {}
void AuthSocial::readAnswer(QNetworkReply*) {}
void AuthSocial::pollAgain() {}
void AuthSocial::stop() {}
void AuthSocial::fail() {}
bool AuthSocial::givenUp() const {
    return false;
}

}  // namespace nimbora
