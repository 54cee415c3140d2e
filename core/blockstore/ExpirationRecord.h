// Per-block access records of a block store and the expiration score that eviction ranks them by.
#pragma once

#include <cstdint>

#include "core/blockstore/LocalTime.h"

namespace nimbora {

// Means and maxima over all records of one score update.
struct ExpirationStats {
    float meanAge = 0;  // seconds since firstAccess
    float maxAge = 0;
    float meanRate = 0;  // hits per second
    float maxRate = 0;
};

// One block's access record; times are local, whole seconds.
struct ExpirationRecord {
    LocalTime firstAccess{};  // when the store first wrote or read the block
    LocalTime lastAccess{};   // when it last read (or wrote) it
    float score = 0;          // last computed score; higher means keep longer
    std::uint64_t hits = 0;   // writes and reads counted

    // The record of a block written, first read or first found now: both times now, score 0, 1 hit.
    static ExpirationRecord fresh(LocalTime now) { return {now, now, 0.0f, 1}; }

    // Hits per second since the first access; 0 within the first second.
    float accessRate(LocalTime now) const;

    // Computes the score from `stats`, stores it in `score` and returns it. The score is
    // (meanAge - age) / maxAge + (lastAccess - firstAccess) / age + (rate - meanRate) / maxRate,
    // where a term whose divisor is 0 counts as 0, except the middle one, which is 1 for a block
    // whose life is still under a second (used over all of it). The result is always finite.
    float computeScore(const ExpirationStats& stats, LocalTime now);
};

}  // namespace nimbora
