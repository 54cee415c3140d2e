/*
 * Supplies an account configuration that does nothing, so that account creation can call
 * storeConfig through the interface without testing for null, and gets an empty text back.
 */
#include "core/session/AccountConfigOperations.h"

namespace nimbora {
namespace {

class EmptyAccountConfig final : public AccountConfigOperations {
  public:
    void createDefaultFolders() override {}
    void syncConfig(ServerConnection* /*connection*/, std::string_view /*text*/, bool /*force*/) override {}
    std::string storeConfig() override { return {}; }
};

}  // namespace

std::shared_ptr<AccountConfigOperations> makeEmptyAccountConfig() {
    return std::make_shared<EmptyAccountConfig>();
}

}  // namespace nimbora
