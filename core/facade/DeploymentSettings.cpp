/*
 * Nothing is cached here: the first two functions query NetworkSettings::fromEnvironment() on each
 * call, while the support owner is a constant.
 */
#include "core/facade/DeploymentSettings.h"

#include "core/runtime/BuildSettings.h"
#include "core/session/NetworkSettings.h"

namespace nimbora {

std::string portalHost() {
    return NetworkSettings::fromEnvironment().portalHost;
}

std::string caBundle() {
    return NetworkSettings::fromEnvironment().caBundle;
}

std::string supportAccountOwner() {
    return std::string(settings::kDefaultFolderOwner);
}

}  // namespace nimbora
