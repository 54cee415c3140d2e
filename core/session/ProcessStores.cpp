/*
 * Brings the process-wide stores into being by asking for them once and dropping the results, so
 * the order of the calls is the order of creation and has to stay.
 */
#include "core/session/ProcessStores.h"

#include "core/blockstore/CacheAccessors.h"
#include "core/blockstore/CacheUsage.h"
#include "core/runtime/Analytics.h"
#include "core/runtime/GlobalShutdownRegistry.h"
#include "core/runtime/LoginState.h"
#include "core/runtime/SafeSingleton.h"
#include "core/session/ConfigStore.h"

namespace nimbora {

void createProcessStores() {
    SafeSingleton<GlobalShutdownRegistry>::instance();
    loginStateRegistration();
    SafeSingleton<Analytics>::instance();
    SafeSingleton<CacheUsage>::instance();
    SafeSingleton<ConfigStore>::instance();
    createBlockStores();
}

}  // namespace nimbora
