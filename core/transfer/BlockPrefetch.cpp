#include "core/transfer/BlockPrefetch.h"

#include <string>

#include "core/blockstore/CacheAccessors.h"
#include "core/blockstore/CacheManager.h"
#include "core/runtime/Hex.h"
#include "core/transfer/BlockTransfer.h"

namespace nimbora {

void BlockPrefetch::run() {
    CacheManager* cache = blockCache();
    BlockTransfer transfer;
    std::string plain;
    std::shared_ptr<PrefetchWork> item;
    while (pop(item, true)) {
        if (item->keypair) {
            // A failed fetch is not retried: the reader fetches the block itself when it needs it.
            if (!cache->contains(hexEncode(item->keypair->blockId))) transfer.getBlock(*item->keypair, plain);
            plain.clear();
        } else {
            transfer.sendFetchHint(item->text);
        }
        item.reset();
    }
}

}  // namespace nimbora
