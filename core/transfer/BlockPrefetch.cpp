#include "core/transfer/BlockPrefetch.h"

#include "core/transfer/BlockTransfer.h"

namespace nimbora {

void BlockPrefetch::run() {
    BlockTransfer transfer;
    std::shared_ptr<PrefetchWork> item;
    while (pop(item, true)) {
        if (item->keypair) {
            // A failed fetch is not retried: the reader fetches the block itself when it needs it.
            transfer.prefetchBlock(*item->keypair);
        } else {
            transfer.sendFetchHint(item->text);
        }
        item.reset();
    }
}

}  // namespace nimbora
