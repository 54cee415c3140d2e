// The read-ahead producer that the drive's read callback runs after each block it loads: it queues
// the next blocks for the BlockPrefetch workers and hints the server about farther ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "core/blockstore/HEHKeypair.h"

namespace nimbora {

// Read-ahead looks at most this many blocks past the one loaded...
inline constexpr std::uint32_t kReadAheadLookahead = 31;
// ...queues at most this many of them for fetching...
inline constexpr int kReadAheadBlockItems = 5;
// ...the nearest ones always, farther ones only while the queue holds fewer items than this.
inline constexpr std::uint32_t kReadAheadAlwaysQueued = 4;
inline constexpr std::size_t kReadAheadBusyQueue = 32;
inline constexpr std::uint64_t kReadAheadHintPriority = 1;

// One block of an open file as read-ahead sees it: its keypair and the two marks the drive keeps
// beside it for as long as the file is open.
struct ReadAheadBlock {
    const HEHKeypair& keypair;
    bool& queued;  // queued for fetching, or found in "cache"
    bool& hinted;  // named in a hint already (or needs none)
};

// The read-ahead after block `index` of a file of `count` blocks was loaded. Looks at the next
// blocks (at most kReadAheadLookahead, never past the last) through `blockAt`, skipping queued
// ones: while fewer than kReadAheadBlockItems items were made, the next kReadAheadAlwaysQueued
// blocks, and farther ones while the queue is not busy, are marked queued and, unless "cache"
// holds them, pushed as block items with priority distance - 1; after that, blocks not yet hinted
// are marked and joined into one hint item of priority kReadAheadHintPriority. Never waits for the
// workers. Runs on the caller's thread under the caller's lock of the marks.
void queueReadAhead(std::uint32_t index, std::uint32_t count,
                    const std::function<ReadAheadBlock(std::uint32_t)>& blockAt);

}  // namespace nimbora
