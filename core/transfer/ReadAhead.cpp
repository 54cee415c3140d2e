/*
 * Splits the blocks after the one just loaded between two uses: nearer ones become fetch items,
 * and once five items are made the rest go into a single hint pushed at the end. The marks outlast
 * the call, so overlapping windows do not queue or hint a block twice.
 */
#include "core/transfer/ReadAhead.h"

#include <algorithm>
#include <memory>
#include <string>

#include "core/blockstore/CacheAccessors.h"
#include "core/blockstore/CacheManager.h"
#include "core/runtime/CoreThreadGroups.h"
#include "core/runtime/Hex.h"
#include "core/transfer/PrefetchWork.h"

namespace nimbora {

void queueReadAhead(std::uint32_t index, std::uint32_t count,
                    const std::function<ReadAheadBlock(std::uint32_t)>& blockAt) {
    if (index >= count) return;
    const std::shared_ptr<BlockPrefetch_ThreadGroup::Queue> queue = BlockPrefetch_ThreadGroup::queue();
    CacheManager* cache = blockCache();
    // The check above keeps count - 1 - index from wrapping: for index 95 of 100 blocks, min(31,
    // 4) makes last 99.
    const std::uint32_t last = index + std::min(kReadAheadLookahead, count - 1 - index);
    int blockItems = 0;
    std::string hint;
    for (std::uint32_t i = index + 1; i <= last; ++i) {
        const ReadAheadBlock block = blockAt(i);
        if (block.queued) continue;
        const std::uint32_t distance = i - index - 1;
        if (blockItems < kReadAheadBlockItems) {
            // Skipped without a mark, so a later call can still queue this block.
            if (distance >= kReadAheadAlwaysQueued && queue->size() >= kReadAheadBusyQueue) continue;
            block.queued = true;
            const std::string id = hexEncode(block.keypair.blockId);
            if (cache->contains(id)) continue;
            ++blockItems;
            auto work = std::make_shared<PrefetchWork>();
            work->keypair = std::make_unique<HEHKeypair>(block.keypair);
            queue->push(std::move(work), std::uint64_t{distance});
        } else if (!block.hinted) {
            block.hinted = true;
            if (!hint.empty()) hint += ',';
            hint += hexEncode(block.keypair.blockId);
        }
    }
    if (hint.empty()) return;
    auto work = std::make_shared<PrefetchWork>();
    work->text = std::move(hint);
    queue->push(std::move(work), kReadAheadHintPriority);
}

}  // namespace nimbora
