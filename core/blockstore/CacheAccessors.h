// The process-wide block stores. Each is created on first use under the singletons' shared creation
// lock (SafeSingleton.h) and never destroyed; a creation that throws leaves the store unset, and the
// next call tries again.
#pragma once

namespace nimbora {

class CacheManager;

// "cache": plaintext of blocks fetched from the server and of blocks staged for upload. Its index
// is loaded by the core start on the store's maintenance thread (CacheFunction::LoadConfig).
CacheManager* blockCache();

// "ccache": per uploaded file, its content keypair and block list. Never loaded.
CacheManager* cloudifiedFileCache();

// "outgoing": the queue priority of each block staged for upload. Loaded while it is created, so
// its first caller, and every caller that comes meanwhile, waits for the load.
CacheManager* outgoingCache();

// Creates the shutdown registry, the usage collector, the cache size accounting and the three
// stores above, in this order, so that code running under a store lock only reaches singletons
// that already exist (see SafeSingleton.h). Call it before starting any thread that takes a store
// lock; createProcessStores (core/session/ProcessStores.h) calls it at the core start.
void createBlockStores();

}  // namespace nimbora
