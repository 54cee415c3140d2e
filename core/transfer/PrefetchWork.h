// A read-ahead item of the BlockPrefetch workers: one block to fetch into "cache", or a hint that
// tells the server which blocks will be asked for soon.
#pragma once

#include <memory>
#include <string>

#include "core/blockstore/HEHKeypair.h"

namespace nimbora {

struct PrefetchWork {
    // The block to fetch; null for a hint item.
    std::unique_ptr<HEHKeypair> keypair;
    // A hint item's block identifiers, 64 hex digits each, joined by ","; empty for a block item.
    std::string text;
};

}  // namespace nimbora
