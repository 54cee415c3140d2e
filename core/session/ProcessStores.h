// The process-wide stores of the core, created in the order the core start needs.
#pragma once

namespace nimbora {

// Creates the shutdown registry, the login state (entered in the registry), the usage collector,
// the cache size accounting, the configuration store and the block stores "outgoing", "cache" and
// "ccache", in this order. The core start calls
// it before it starts any thread that takes a store lock, so that the singletons' creation lock is
// never taken while a store lock is held (see SafeSingleton.h). Loads nothing but the "outgoing"
// index; calling it again does nothing.
void createProcessStores();

}  // namespace nimbora
