// The maintenance work a block store runs off its callers' threads.
#pragma once

namespace nimbora {

enum class CacheFunction : int {
    LoadConfig = 0,      // loadConfig
    CheckFreeSpace = 1,  // the free-space check (eviction when the cache is nearly full)
    UpdateScores = 2,    // UpdateExpirationScores
};

}  // namespace nimbora
