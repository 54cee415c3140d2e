// The process-wide objects of the core, created as the core's start creates them.
#pragma once

#include "core/blockstore/CacheAccessors.h"
#include "core/runtime/GlobalShutdownRegistry.h"
#include "core/runtime/SafeSingleton.h"
#include "core/session/Analytics.h"
#include "core/session/ConfigStore.h"

namespace nimbora::test {

// The variable that names the block stores' base folder.
inline constexpr const char* kCacheFolderVariable = "NIMBORACACHEDIR";

// Creates the shutdown registry, the usage collector, the configuration store and the three block
// stores in this order, before any thread takes a store lock (see SafeSingleton).
inline void createProcessStores() {
    SafeSingleton<GlobalShutdownRegistry>::instance();
    SafeSingleton<Analytics>::instance();
    SafeSingleton<ConfigStore>::instance();
    outgoingCache();
    blockCache();
    cloudifiedFileCache();
}

}  // namespace nimbora::test
