#include "gui/shell/PortalLogin.h"

namespace nimbora {

struct PortalLogin::State {};

PortalLogin::PortalLogin(CoreApi& core, OpenUrl openUrl, QObject* parent)
    : QObject(parent), core_(core), openUrl_(std::move(openUrl)), state_(std::make_unique<State>()) {}
PortalLogin::~PortalLogin() = default;
void PortalLogin::onWebPortalAction() {}
void PortalLogin::onInviteAction() {}
void PortalLogin::onPostReply(QNetworkReply*) {}

}  // namespace nimbora
