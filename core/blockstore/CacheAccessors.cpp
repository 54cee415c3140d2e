/*
 * Holds one atomic slot per process-wide store and fills it on first use through
 * createSingletonOnce. The three stores differ in folder name and in whether their index is loaded
 * during creation; createBlockStores forces all of them into existence in a fixed order.
 */
#include "core/blockstore/CacheAccessors.h"

#include <atomic>
#include <memory>

#include "core/blockstore/CacheManager.h"
#include "core/blockstore/CacheUsage.h"
#include "core/runtime/Analytics.h"
#include "core/runtime/GlobalShutdownRegistry.h"
#include "core/runtime/SafeSingleton.h"

namespace nimbora {
namespace {

std::atomic<CacheManager*> blockCacheSlot{nullptr};
std::atomic<CacheManager*> cloudifiedFileCacheSlot{nullptr};
std::atomic<CacheManager*> outgoingCacheSlot{nullptr};

}  // namespace

CacheManager* blockCache() {
    return createSingletonOnce(blockCacheSlot, [] { return std::make_unique<CacheManager>("cache"); });
}

CacheManager* cloudifiedFileCache() {
    return createSingletonOnce(cloudifiedFileCacheSlot,
                               [] { return std::make_unique<CacheManager>("ccache"); });
}

CacheManager* outgoingCache() {
    return createSingletonOnce(outgoingCacheSlot, [] {
        auto store = std::make_unique<CacheManager>("outgoing");
        // Loading comes before the return, so a load that throws destroys the store through its
        // unique_ptr and leaves the slot unset.
        store->loadConfig();
        return store;
    });
}

void createBlockStores() {
    SafeSingleton<GlobalShutdownRegistry>::instance();
    SafeSingleton<Analytics>::instance();
    SafeSingleton<CacheUsage>::instance();
    outgoingCache();
    blockCache();
    cloudifiedFileCache();
}

}  // namespace nimbora
